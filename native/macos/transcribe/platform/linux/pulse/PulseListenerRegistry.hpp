#pragma once

// Property listeners and their delivery on the queue each was registered with.
//
// Every picture of the server that changes a registration's property gives it one delivery, in
// order, after the picture has become the current one: a change that lands while a listener
// runs is delivered after it. Nothing here runs a listener with a lock held.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/AudioHardware.hpp"
#include "platform/linux/pulse/PulseSnapshot.hpp"

namespace ostrel::platform::pulse {

class PulseListenerRegistry {
public:
    void add(AudioObjectID object, const AudioObjectPropertyAddress& address, SerialQueue& queue,
             const AudioObjectPropertyListenerBlock& listener);
    // False when no such registration exists.
    bool remove(AudioObjectID object, const AudioObjectPropertyAddress& address, SerialQueue& queue,
                const AudioObjectPropertyListenerBlock& listener);
    // Queues a delivery for every registration on a changed (object, selector, scope), whatever
    // its element: one Pulse volume or mute covers the main element and every channel.
    void notify(const std::vector<PropertyChange>& changes);

private:
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        SerialQueue* queue;
        AudioObjectPropertyListenerBlock listener;
        std::atomic<bool> active{true};
    };

    std::mutex mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace ostrel::platform::pulse
