#pragma once

#include <optional>

#include "arguments/DeviceFlow.hpp"
#include "platform/AudioHardware.hpp"

// `devices set`: writes go to the main element when it is settable, else to every settable one
// of the first two channels.
namespace ostrel::AudioDevices {

// Checks both controls before writing either, then prints the entry as it reads afterwards.
// Never returns.
[[noreturn]] void set(platform::AudioHardware& hardware, platform::AudioObjectID id, std::optional<DeviceFlow> flow,
                      std::optional<float> volume, std::optional<bool> mute);
// True when the device accepted the value on the main element or on at least one channel.
bool setVolume(platform::AudioHardware& hardware, platform::AudioObjectID device, DeviceFlow flow, float volume);
bool setMute(platform::AudioHardware& hardware, platform::AudioObjectID device, DeviceFlow flow, bool mute);

}  // namespace ostrel::AudioDevices
