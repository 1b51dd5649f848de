#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace ostrel {

// The side of an audio device. Wherever both sides are walked, render comes first.
enum class DeviceFlow { render, capture };

inline constexpr std::array<DeviceFlow, 2> allDeviceFlows{DeviceFlow::render, DeviceFlow::capture};

std::string_view rawValue(DeviceFlow flow);
std::optional<DeviceFlow> deviceFlowFromRawValue(std::string_view text);

}  // namespace ostrel
