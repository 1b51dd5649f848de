#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "arguments/Arguments.hpp"
#include "arguments/DeviceFlow.hpp"
#include "devices/DeviceEntry.hpp"
#include "platform/AudioHardware.hpp"
#include "platform/Platform.hpp"

// The devices job: its dispatch, device entries, list and get. The property reads, `set` and
// `watch` live in DeviceProperties.hpp, VolumeControl.hpp and DeviceWatcher.hpp.
namespace ostrel::AudioDevices {

// Absent when the device has no readable, non-empty name on this side.
std::optional<DeviceEntry> entry(platform::AudioHardware& hardware, platform::AudioObjectID device, DeviceFlow flow);
// One per readable side, render first.
std::vector<DeviceEntry> entries(platform::AudioHardware& hardware, platform::AudioObjectID device);

// The job: list, get, set or watch, chosen by the subcommand. Never returns.
[[noreturn]] void run(const Platform& platform, const Arguments& arguments);
// The device named by --uid (which wins) or --id; ends the process when there is none.
platform::AudioObjectID resolve(platform::AudioHardware& hardware, const Arguments& arguments, std::string_view usage);
[[noreturn]] void list(platform::AudioHardware& hardware);
[[noreturn]] void get(platform::AudioHardware& hardware, platform::AudioObjectID id, std::optional<DeviceFlow> flow);
// The entry of the wanted side (render when the device has one, else capture, unless given);
// ends the process with "not-found" when the device or the side is missing.
DeviceEntry find(platform::AudioHardware& hardware, platform::AudioObjectID id, std::optional<DeviceFlow> flow);

}  // namespace ostrel::AudioDevices
