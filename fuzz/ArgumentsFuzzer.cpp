// Any command line parses or ends with exactly one "bad-usage" line and status 1. The input is
// the arguments, each ended by a zero byte.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ProcessEnd.hpp"
#include "arguments/Arguments.hpp"

// Cuts the input into arguments at the zero bytes, parses them, and aborts unless the outcome is
// one of the two allowed: a return with no output and in-range values, or an end with one error
// line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Starts with one empty argument so that back() is valid before the first byte.
    std::vector<std::string> arguments(1);
    for (std::size_t index = 0; index < size; ++index) {
        if (data[index] == 0)
            arguments.emplace_back();
        else
            arguments.back() += char(data[index]);
    }
    // "a", zero, "b", zero leaves an empty third argument, which is dropped here; an empty input
    // gives no arguments.
    if (arguments.back().empty()) arguments.pop_back();

    ostrel::Arguments parsed;
    const std::optional<int> status =
        ostrel::fuzz::runUntilProcessEnds([&] { parsed = ostrel::Arguments::parse(arguments); });
    const std::string output = ostrel::fuzz::standardOutput();
    if (!status) {
        if (!output.empty()) std::abort();
        if (parsed.volume && !(*parsed.volume >= 0.0f && *parsed.volume <= 1.0f)) std::abort();
        if (parsed.excludePid && *parsed.excludePid < 1) std::abort();
        return 0;
    }
    // The first newline must also be the last character, which rules out a second line.
    if (*status != 1 || output.empty() || output.back() != '\n' || output.find('\n') != output.size() - 1)
        std::abort();
    const nlohmann::ordered_json line = nlohmann::ordered_json::parse(output, nullptr, false);
    if (!line.is_object() || line.size() != 2 || line.value("error", "") != "bad-usage" ||
        !line["message"].is_string())
        std::abort();
    return 0;
}
