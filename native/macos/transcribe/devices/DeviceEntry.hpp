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

    // Two entries are equal when they print the same: every field counts, the volume as it is
    // printed (rounded to three decimals, within 0..1), so the watcher never prints a "changed"
    // line that a caller could not tell from the one before.
    bool operator==(const DeviceEntry& other) const { return json() == other.json(); }

    // The JSON object, members in a fixed order; "volumeSettable" is left out when absent.
    std::string json() const;
};

}  // namespace ostrel
