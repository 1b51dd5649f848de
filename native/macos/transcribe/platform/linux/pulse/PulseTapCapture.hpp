#pragma once

// The running capture behind a started I/O proc: record streams on the server feed a mixer, and
// a clock thread runs one I/O cycle every 20 ms with whatever the wall clock says is due, padded
// with silence, so a recording's length follows the wall clock even when nothing plays.
//
// Without exclusions one stream records the tapped sink's monitor. With exclusions every other
// client's playback stream gets a monitor stream of its own, kept in step with the server by
// resync(): new streams are added, gone ones dropped, failed ones (a moved stream) recreated.

#include <pulse/stream.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/AudioCaptureHardware.hpp"
#include "platform/linux/pulse/PulseConnection.hpp"
#include "platform/linux/pulse/PulseMixer.hpp"

namespace ostrel::platform::pulse {

struct PulseTapSource {
    std::string monitorSource;
    std::uint32_t rate = 0;
    // Empty: the whole monitor.
    std::set<std::int32_t> excludedProcessIDs;
};

class PulseTapCapture {
public:
    // onStreamFailed runs on the main-loop thread and must not block; it should lead to resync().
    PulseTapCapture(PulseConnection& connection, PulseTapSource source, SerialQueue& queue, AudioDeviceIOBlock block,
                    std::function<void()> onStreamFailed);
    ~PulseTapCapture();
    PulseTapCapture(const PulseTapCapture&) = delete;
    PulseTapCapture& operator=(const PulseTapCapture&) = delete;

    bool start();
    // Returns once no cycle runs or will run.
    void stop();
    // Brings the per-stream monitors in line with the server's playback streams.
    void resync();

private:
    struct Monitor {
        PulseTapCapture* owner = nullptr;
        std::uint64_t key = 0;
        // Empty for a reader of a whole sink monitor.
        std::optional<std::uint32_t> sinkInput;
        std::string source;
        pa_stream* stream = nullptr;
    };

    static void readable(pa_stream* stream, std::size_t bytes, void* userdata);
    static void stateChanged(pa_stream* stream, void* userdata);
    // These need the main-loop lock.
    bool openMonitor(std::optional<std::uint32_t> sinkInput, const std::string& source, bool mixed);
    void closeMonitor(std::map<std::uint64_t, std::unique_ptr<Monitor>>::iterator monitor);
    void closeAllMonitors();
    void runCycles();

    PulseConnection& connection_;
    const PulseTapSource source_;
    SerialQueue& queue_;
    AudioDeviceIOBlock block_;
    std::function<void()> onStreamFailed_;
    PulseMixer mixer_;
    std::uint64_t nextKey_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Monitor>> monitors_;

    std::mutex clockMutex_;
    std::condition_variable clockWake_;
    bool stopping_ = false;
    std::thread clock_;
};

}  // namespace ostrel::platform::pulse
