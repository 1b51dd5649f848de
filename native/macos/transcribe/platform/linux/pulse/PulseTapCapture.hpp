#pragma once

// The running capture behind a started I/O proc. Every playback stream on every sink, but those
// of the excluded processes, gets a monitor stream of its own; on PipeWire, a recording that
// excludes nobody reads every sink's monitor instead. A mixer sums them, and a clock thread runs
// one I/O cycle every 20 ms with whatever the wall clock says is due, padded with silence, so a
// recording's length follows the wall clock even when nothing plays.
//
// resync() keeps the monitors in step with the server: streams and sinks that appear are added,
// gone ones dropped, failed ones (a stream moved to another sink) made again at once, so a change
// of default output needs nothing more. What is read carries the audio before the sink's volume
// and mute (a stream's monitor on both servers, a sink's monitor on PipeWire), so neither changes
// the recording: a muted speaker still records.
//
// The timeline starts with the first audio that arrives, not at start(): a sink renders ahead
// of what it plays, and what it rendered before our monitors connected never reaches them. At
// stop() the last cycle carries what the mixer still holds, so audio played up to the stop is
// in the recording.
//
// When the server goes away the clock carries on with silence and resync() makes the monitors
// again once the session has reconnected. A server away for longer than the reconnect window
// loses the capture: onLost runs once, and the capture goes on delivering silence.

#include <pulse/stream.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioCaptureHardware.hpp"
#include "platform/linux/pulse/PulseConnection.hpp"
#include "platform/linux/pulse/PulseMixer.hpp"

namespace ostrel::platform::pulse {

struct PulseTapSource {
    std::uint32_t rate = 0;
    std::set<std::int32_t> excludedProcessIDs;
};

class PulseTapCapture {
public:
    // onStreamFailed runs on the main-loop thread or the clock thread and must not block; it should
    // lead to resync().
    // onLost runs on the thread that called resync(), with no lock held.
    PulseTapCapture(PulseConnection& connection, PulseTapSource source, SerialQueue& queue, AudioDeviceIOBlock block,
                    std::function<void()> onStreamFailed, std::function<void()> onLost);
    ~PulseTapCapture();
    PulseTapCapture(const PulseTapCapture&) = delete;
    PulseTapCapture& operator=(const PulseTapCapture&) = delete;

    bool start();
    // Returns once no cycle runs or will run.
    void stop();
    // Brings the monitors in line with the server's playback streams, or notes that the server
    // is away; to be called after every server event and while the server is away.
    void resync();

private:
    struct Monitor {
        PulseTapCapture* owner = nullptr;
        std::uint64_t key = 0;
        // Empty for a reader of a whole sink monitor.
        std::optional<std::uint32_t> sinkInput;
        std::string source;
        pa_stream* stream = nullptr;
        // What it reads is in the recording; a sink's reader that is not only paces the sink.
        bool mixed = false;
        // Once ready, a failure is the server's doing (the stream moved), not a refusal.
        bool wasReady = false;
    };

    static void readable(pa_stream* stream, std::size_t bytes, void* userdata);
    static void stateChanged(pa_stream* stream, void* userdata);
    // These need the main-loop lock.
    // How many of the streams now monitored are playing (not paused).
    std::size_t syncMonitors();
    // True when this call found the server away for longer than the reconnect window.
    bool noteServerAway();
    bool openMonitor(std::optional<std::uint32_t> sinkInput, const std::string& source, bool mixed);
    // Gives the monitor a new stream in place of the one it has, if any.
    bool connectMonitor(Monitor& monitor);
    void releaseStream(Monitor& monitor);
    void closeMonitor(std::map<std::uint64_t, std::unique_ptr<Monitor>>::iterator monitor);
    void closeAllMonitors();
    void runCycles(bool awaitFirstAudio);
    void deliver(std::vector<float>& samples, std::uint64_t sampleTime, std::chrono::steady_clock::time_point now);
    bool isStopping();

    PulseConnection& connection_;
    const PulseTapSource source_;
    SerialQueue& queue_;
    AudioDeviceIOBlock block_;
    std::function<void()> onStreamFailed_;
    std::function<void()> onLost_;
    PulseMixer mixer_;
    std::uint64_t nextKey_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Monitor>> monitors_;
    // Of the server the monitors were last brought in line with.
    bool onPipeWire_ = false;
    std::optional<std::chrono::steady_clock::time_point> awaySince_;
    bool lost_ = false;
    std::atomic<bool> retryWanted_ = false;

    std::mutex clockMutex_;
    std::condition_variable clockWake_;
    bool stopping_ = false;
    std::thread clock_;
};

}  // namespace ostrel::platform::pulse
