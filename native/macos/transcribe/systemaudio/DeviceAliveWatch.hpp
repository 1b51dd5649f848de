#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/AudioHardware.hpp"
#include "runtime/SerialQueue.hpp"

namespace ostrel {

// Watches a device's 'livn' for as long as it lives: when the device reports itself dead (its
// audio is gone for good, say the sound server went away), lost() turns true and onLost runs,
// on the queue. A device that cannot be watched is taken to stay alive.
class DeviceAliveWatch {
public:
    DeviceAliveWatch(platform::AudioHardware& hardware, platform::AudioObjectID device, SerialQueue& queue,
                     std::function<void()> onLost);
    // Removes the listener; call before the device is destroyed.
    void stop();
    bool lost() const { return lost_->load(); }

private:
    platform::AudioHardware& hardware_;
    platform::AudioObjectID device_;
    SerialQueue& queue_;
    std::shared_ptr<std::atomic<bool>> lost_ = std::make_shared<std::atomic<bool>>(false);
    platform::AudioObjectPropertyListenerBlock listener_;
};

}  // namespace ostrel
