#pragma once

#include "arguments/Arguments.hpp"
#include "platform/Platform.hpp"

namespace ostrel::AudioDevices {

// The devices job: list, get, set or watch, chosen by the subcommand. Never returns.
[[noreturn]] void run(const Platform& platform, const Arguments& arguments);

}  // namespace ostrel::AudioDevices
