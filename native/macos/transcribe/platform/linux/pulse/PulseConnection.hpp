#pragma once

// One client connection to the Pulse server on a libpulse main loop that runs on a thread of its
// own, as libpulse's threaded main loop does. That one reports success when its thread could not
// be created, and every wait then blocks for ever; this thread's start is checked.
//
// Every request is made with the main-loop lock held (a Lock) and waited for with wait(); a
// callback of ours only copies data and signals. Server events are counted, so a cached
// snapshot is reused only while no event has arrived since it was taken, and without asking the
// server again only for a moment after the server last confirmed it.

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/linux/pulse/PulseSnapshot.hpp"

namespace ostrel::platform::pulse {

// A playback stream of some client.
struct PulseSinkInput {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    // The stream's own, else its client's (native PipeWire clients put it on the client only).
    std::optional<std::int32_t> processID;
    bool corked = false;
};

struct SideReading;

class PulseConnection {
public:
    // onEvent runs on the main-loop thread for every subscription event; it must not block.
    explicit PulseConnection(std::function<void()> onEvent);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PulseConnection& connection_;
    };

    // The rest needs the lock held, except where noted.
    bool isReady() const;
    // After the server went away: a new context, connected as the first one was. Streams of the
    // old context fail and must be made again. True when ready.
    bool reconnect();
    pa_context* context() const { return context_; }
    // Waits for the operation to finish and releases it; false if it failed with the connection.
    bool wait(pa_operation* operation);
    // Wakes every wait(); for the callbacks of operations and streams.
    void signal();

    // The current picture of the server: the cached one if no event came since, else a new one.
    std::shared_ptr<const PulseSnapshot> snapshot();
    // Makes the next snapshot() ask the server whether the cached picture still holds.
    void expireConfirmation();
    // Whether a server event (the defaults are the server's) came since the last call.
    bool takeServerEvent();
    std::optional<std::vector<PulseSinkInput>> sinkInputs();
    // True once the server has confirmed the change and shows it: a server can acknowledge a
    // change and not make it (PipeWire 1.4, on a sink that has never played), and that is a
    // failure. Any acknowledged write drops the cached snapshot.
    bool setVolume(const PulseSide& side, bool isSink, const pa_cvolume& volume);
    bool setMute(const PulseSide& side, bool isSink, bool mute);

private:
    static void contextStateChanged(pa_context* context, void* userdata);
    static void subscriptionEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                  void* userdata);
    static void connectTimedOut(pa_mainloop_api* api, pa_time_event* event, const struct timeval* time,
                                void* userdata);
    static int pollUnlocked(struct pollfd* descriptors, unsigned long count, int timeout, void* userdata);
    void runMainloop();
    bool makeContext();
    bool connect();
    bool succeeded(pa_operation* operation, const int& ok);
    // Makes the next snapshot() read the side again.
    void markChanged(const PulseSide& side, bool isSink);
    // Reads the side back until applied says yes, waiting for change events up to a short deadline.
    bool takesEffect(const PulseSide& side, bool isSink, const std::function<bool(const SideReading&)>& applied);
    // The cached picture with the changed sides read again; null when that cannot tell.
    std::shared_ptr<const PulseSnapshot> patched();

    std::function<void()> onEvent_;
    pa_mainloop* mainloop_ = nullptr;
    // Held by the main-loop thread except while it polls, and by every Lock. Recursive, as
    // libpulse's threaded main loop's is.
    std::recursive_mutex mutex_;
    std::condition_variable_any signalled_;
    std::thread thread_;
    pa_context* context_ = nullptr;
    bool started_ = false;
    // The main loop has ended; set by its thread.
    bool stopped_ = false;
    bool connectTimedOut_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t cachedGeneration_ = 0;
    std::shared_ptr<const PulseSnapshot> cached_;
    // When the server last answered with the cached picture still current.
    std::chrono::steady_clock::time_point confirmed_;
    bool serverEvent_ = false;
    // What changed since the cached picture: only these sides, unless the whole picture is to be
    // read again (a device came or went, a card or the server changed).
    std::set<std::uint32_t> changedSinks_;
    std::set<std::uint32_t> changedSources_;
    bool wholePicture_ = true;
};

}  // namespace ostrel::platform::pulse
