#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arguments/DeviceFlow.hpp"
#include "platform/AudioHardware.hpp"

// The typed reads a device entry is made of. Every read is tolerant: a platform failure is an
// absent value (or an empty list), never an error line. Stateless; callable from any thread.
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

// In the system's order. A list that changes size between the size query and the read is read
// again, so a device list is never returned cut short.
std::vector<AudioObjectID> allDeviceIDs(AudioHardware& hardware);
// Whether the device is in the device list now. An entry read while its device went away is
// read half before and half after: only a device still listed afterwards has a whole entry.
bool isListed(AudioHardware& hardware, AudioObjectID device);
std::optional<AudioObjectID> device(AudioHardware& hardware, const std::string& forUID);
// The sides with at least one stream, render first.
std::vector<DeviceFlow> flows(AudioHardware& hardware, AudioObjectID of);
std::optional<std::string> readString(AudioHardware& hardware, AudioObjectID object,
                                      const AudioObjectPropertyAddress& address);
std::optional<std::uint32_t> readUInt32(AudioHardware& hardware, AudioObjectID object,
                                        const AudioObjectPropertyAddress& address);
// Absent when the value is not finite.
std::optional<float> readFloat32(AudioHardware& hardware, AudioObjectID object,
                                 const AudioObjectPropertyAddress& address);
bool isSettable(AudioHardware& hardware, AudioObjectID object, const AudioObjectPropertyAddress& address);
// The main element's volume, else the mean of the readable channels 1 and 2.
std::optional<float> volume(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow);
bool canSetVolume(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow);
// The main element's mute, else true only when every readable channel is muted.
std::optional<bool> muted(AudioHardware& hardware, AudioObjectID device, DeviceFlow flow);

}  // namespace ostrel::AudioDevices
