#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments/DeviceFlow.hpp"

namespace ostrel {

// The parsed command line. Every option is accepted in every mode; each job reads what it needs.
struct Arguments {
    enum class Mode { probe, prepare, transcribe, systemaudio, devices };

    Mode mode = Mode::transcribe;
    std::optional<std::string> path;
    std::vector<std::string> locales;
    double timeout = 30.0;
    bool wantsSegments = false;
    bool wantsStream = false;
    bool timeoutWasGiven = false;
    bool wantsCheck = false;
    bool wantsRequest = false;
    std::optional<std::string> outPath;
    std::optional<std::int32_t> excludePid;
    std::optional<std::string> subcommand;
    std::optional<std::uint32_t> deviceID;
    std::optional<std::string> deviceUID;
    std::optional<DeviceFlow> flow;
    std::optional<float> volume;
    std::optional<bool> mute;

    // Parses the arguments after the program name. A malformed option ends the process
    // with a "bad-usage" line; later arguments are not examined.
    static Arguments parse(const std::vector<std::string>& arguments);
};

std::string_view rawValue(Arguments::Mode mode);

}  // namespace ostrel
