#pragma once

#include <cstdint>

#include "arguments/DeviceFlow.hpp"
#include "platform/AudioHardware.hpp"

namespace ostrel {

// The property scope of a device's side: streams, volume and mute are read there.
constexpr std::uint32_t scope(DeviceFlow flow)
{
    return flow == DeviceFlow::render ? platform::kAudioObjectPropertyScopeOutput
                                      : platform::kAudioObjectPropertyScopeInput;
}

// The system-object property naming the default device of the side.
constexpr std::uint32_t defaultSelector(DeviceFlow flow)
{
    return flow == DeviceFlow::render ? platform::kAudioHardwarePropertyDefaultOutputDevice
                                      : platform::kAudioHardwarePropertyDefaultInputDevice;
}

}  // namespace ostrel
