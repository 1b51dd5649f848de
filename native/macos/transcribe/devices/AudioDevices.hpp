#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments/Arguments.hpp"
#include "arguments/DeviceFlow.hpp"
#include "devices/DeviceEntry.hpp"
#include "platform/AudioHardware.hpp"
#include "platform/Platform.hpp"

// The devices job: reading device properties, device entries, list/get/set and watching.
// Property reads are tolerant: a platform failure is an absent value, never an error line.
namespace ostrel::AudioDevices {

using platform::AudioHardware;
using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;

inline constexpr AudioObjectID system = platform::kAudioObjectSystemObject;
// The fallback elements where a side has no control on its main element.
inline constexpr std::array<std::uint32_t, 2> channels{1, 2};

constexpr AudioObjectPropertyAddress address(std::uint32_t selector,
                                             std::uint32_t scope = platform::kAudioObjectPropertyScopeGlobal,
                                             std::uint32_t element = platform::kAudioObjectPropertyElementMain)
{
    return {selector, scope, element};
}

// Device properties.
std::vector<AudioObjectID> allDeviceIDs(AudioHardware& hardware);
std::optional<AudioObjectID> device(AudioHardware& hardware, const std::string& forUID);
std::vector<DeviceFlow> flows(AudioHardware& hardware, AudioObjectID of);
std::optional<std::string> readString(AudioHardware& hardware, AudioObjectID object,
                                      const AudioObjectPropertyAddress& address);
std::optional<std::uint32_t> readUInt32(AudioHardware& hardware, AudioObjectID object,
                                        const AudioObjectPropertyAddress& address);
std::optional<float> readFloat32(AudioHardware& hardware, AudioObjectID object,
                                 const AudioObjectPropertyAddress& address);
bool isSettable(AudioHardware& hardware, AudioObjectID object, const AudioObjectPropertyAddress& address);
std::optional<float> volume(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow);
bool canSetVolume(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow);
std::optional<bool> muted(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow);

// Entries, list and get.
std::optional<DeviceEntry> entry(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow);
std::vector<DeviceEntry> entries(AudioHardware& hardware, AudioObjectID device);

// The job: list, get, set or watch, chosen by the subcommand. Never returns.
[[noreturn]] void run(const Platform& platform, const Arguments& arguments);
// The device named by --uid (which wins) or --id; ends the process when there is none.
AudioObjectID resolve(AudioHardware& hardware, const Arguments& arguments, std::string_view usage);
[[noreturn]] void list(AudioHardware& hardware);
[[noreturn]] void get(AudioHardware& hardware, AudioObjectID id, std::optional<DeviceFlow> flow);
// The entry of the wanted side (render when the device has one, else capture, unless given);
// ends the process with "not-found" when the device or the side is missing.
DeviceEntry find(AudioHardware& hardware, AudioObjectID id, std::optional<DeviceFlow> flow);

// Volume and mute.
[[noreturn]] void set(AudioHardware& hardware, AudioObjectID id, std::optional<DeviceFlow> flow,
                      std::optional<float> volume, std::optional<bool> mute);
bool setVolume(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow, float volume);
bool setMute(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow, bool mute);

// Prints an event line per change until standard input ends or SIGTERM/SIGINT; exits with 0.
[[noreturn]] void watch(AudioHardware& hardware);

}  // namespace ostrel::AudioDevices
