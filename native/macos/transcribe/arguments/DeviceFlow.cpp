/*
 * Maps the two device sides to their words and back; a word must match exactly, including case.
 */
#include "arguments/DeviceFlow.hpp"

namespace ostrel {

std::string_view rawValue(DeviceFlow flow)
{
    return flow == DeviceFlow::render ? "render" : "capture";
}

std::optional<DeviceFlow> deviceFlowFromRawValue(std::string_view text)
{
    for (DeviceFlow flow : allDeviceFlows)
        if (rawValue(flow) == text) return flow;
    return std::nullopt;
}

}  // namespace ostrel
