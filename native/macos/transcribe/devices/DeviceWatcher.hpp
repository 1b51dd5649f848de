#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arguments/DeviceFlow.hpp"
#include "devices/DeviceEntry.hpp"
#include "platform/AudioHardware.hpp"
#include "runtime/SerialQueue.hpp"

namespace ostrel {

// Follows the audio devices and prints an event line per real change: "added", "removed",
// "default" and "changed". Every method but make runs on the queue, where every listener is
// delivered too, so the state needs no lock and notifications are handled one at a time.
class DeviceWatcher {
public:
    static std::shared_ptr<DeviceWatcher> make(platform::AudioHardware& hardware, SerialQueue& queue);

    // Listens to the system object and follows every current device; prints nothing.
    void start();
    // Removes every listener that was registered, with the very handle registered.
    void stop();

private:
    using Side = std::pair<platform::AudioObjectID, DeviceFlow>;

    DeviceWatcher(platform::AudioHardware& hardware, SerialQueue& queue) : hardware_(hardware), queue_(queue) {}

    void listen(platform::AudioObjectID object, const platform::AudioObjectPropertyAddress& address,
                std::function<void(DeviceWatcher&)> handler);
    // Takes the device into known_, records its readable sides as last printed without printing
    // them, and listens to the volumes and mutes of its sides.
    void follow(platform::AudioObjectID device);
    // Prints "removed" and "added" for the difference between known_ and the device list, then
    // refreshes every side.
    void devicesChanged();
    void defaultChanged(DeviceFlow flow);
    void refreshAll();
    // Prints the side's entry when it reads differently from the last one recorded.
    void refresh(platform::AudioObjectID device, DeviceFlow flow);
    // The UID last recorded for the device (render first), else as it reads now; possibly empty.
    std::string uid(platform::AudioObjectID of);

    platform::AudioHardware& hardware_;
    SerialQueue& queue_;
    std::set<platform::AudioObjectID> known_;
    std::map<Side, DeviceEntry> lastPrinted_;
    std::map<platform::AudioObjectID,
             std::vector<std::pair<platform::AudioObjectPropertyAddress, platform::AudioObjectPropertyListenerBlock>>>
        listeners_;
    // Handlers hold the watcher weakly: a notification that outlives it does nothing.
    std::weak_ptr<DeviceWatcher> self_;
};

namespace AudioDevices {

// Prints an event line per change until standard input ends or SIGTERM/SIGINT; exits with 0.
[[noreturn]] void watch(platform::AudioHardware& hardware);

}  // namespace AudioDevices

}  // namespace ostrel
