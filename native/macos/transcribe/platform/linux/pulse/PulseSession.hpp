#pragma once

// What the Pulse backend's two contracts share: one client connection to the server, made on
// first use so that jobs which never touch audio hardware never reach the server, and the thread
// that turns each burst of server events into property changes for the listeners and a resync
// for whoever follows the events (the running captures). A connection that was up and lost its
// server is made again as soon as the server is back.
//
// One session serves one PulseAudioHardware and one PulseAudioCapture and outlives both. If the
// server cannot be reached the connection is never ready, and every call of either answers an
// error status.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/pulse/PulseConnection.hpp"
#include "platform/linux/pulse/PulseListenerRegistry.hpp"

namespace ostrel::platform::pulse {

class PulseSession {
public:
    PulseSession();
    ~PulseSession();
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    // Connects on the first call, from any thread; the connection may never become ready.
    PulseConnection& connection();
    // False when the server could not be reached, or its event thread could not be started.
    bool isConnected();
    // The server's current picture; null without a server.
    std::shared_ptr<const PulseSnapshot> snapshot();
    PulseListenerRegistry& listeners() { return listeners_; }

    // Runs on the event thread after every burst of events, after every wake(), and after every
    // attempt to reach a lost server. Setting an empty function returns once no call of the
    // previous one is running.
    void followEvents(std::function<void()> follower);
    // Asks for a round of the event thread as a server event does; does not block.
    void wake();

private:
    void runEvents();

    std::once_flag connectOnce_;
    std::unique_ptr<PulseConnection> connection_;
    PulseListenerRegistry listeners_;
    std::shared_ptr<const PulseSnapshot> lastSeen_;

    std::mutex eventMutex_;
    std::condition_variable eventWake_;
    bool eventsPending_ = false;
    bool closing_ = false;
    std::thread eventThread_;

    std::mutex followerMutex_;
    std::function<void()> follower_;
};

}  // namespace ostrel::platform::pulse
