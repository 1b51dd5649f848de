#pragma once

#include <optional>
#include <string>

#include "arguments/DeviceFlow.hpp"
#include "platform/AudioTypes.hpp"

namespace ostrel {

// One side of one audio device, as list, get, set and the watcher report it.
struct DeviceEntry {
    platform::AudioObjectID id = 0;
    std::string uid;
    DeviceFlow flow = DeviceFlow::render;
    std::string name;
    bool isDefault = false;
    // Render only: the device plays alerts and sound effects.
    bool isDefaultCommunications = false;
    std::string state;
    std::optional<float> volume;
    // Present exactly when volume is.
    std::optional<bool> volumeSettable;
    std::optional<bool> muted;

    // The watcher compares every field to tell a real change from a repeated notification.
    bool operator==(const DeviceEntry&) const = default;

    // The JSON object, members in a fixed order; "volumeSettable" is left out when absent.
    std::string json() const;
};

}  // namespace ostrel
