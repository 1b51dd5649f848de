/*
 * Turns the argument list into an Arguments value in one pass from left to right. A mode word
 * counts only in first place; after it, options and bare words are read in turn, and an option
 * that needs a value takes the next argument. The number parsers return no value on bad text and
 * leave it to the loop whether that ends the process through usage() or is ignored, as for
 * --timeout. A repeated option replaces the earlier value, except --locale, which collects them.
 */
#include "arguments/Arguments.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "output/JsonLine.hpp"

namespace ostrel {

namespace {

// The modes parse() compares the first argument with; one left out here could not be chosen on the
// command line.
constexpr std::array allModes{Arguments::Mode::probe, Arguments::Mode::prepare, Arguments::Mode::transcribe,
                              Arguments::Mode::systemaudio, Arguments::Mode::devices};

// Whole-argument decimal integer with an optional sign, as long as it lies within the bounds.
std::optional<std::int64_t> parseInteger(std::string_view text, bool allowMinus, std::int64_t lowest,
                                         std::int64_t highest)
{
    bool negative = false;
    // At most one sign is removed: "+5" gives 5, while "-5" without allowMinus keeps its minus and
    // fails the digit check.
    if (!text.empty() && (text.front() == '+' || (allowMinus && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a lone sign as well as an empty argument.
    if (text.empty()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        magnitude = magnitude * 10 + (digit - '0');
        // Past every bound in use; stopping here keeps the accumulator from overflowing.
        if (magnitude > (std::int64_t{1} << 33)) return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // Both bounds are included.
    if (value < lowest || value > highest) return std::nullopt;
    return value;
}

// The standard text-to-number conversion over the whole argument. Leading white space, which the
// C parsers would skip, is refused so that only a bare number counts.
template <typename Number>
std::optional<Number> parseFloating(const std::string& text)
{
    // The cast matters: isspace is undefined for negative char values, which bytes above 127 can
    // be.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char* end = nullptr;
    const Number value = [&] {
        if constexpr (std::is_same_v<Number, float>)
            return std::strtof(text.c_str(), &end);
        else
            return std::strtod(text.c_str(), &end);
    }();
    // The conversion must use up the whole argument: "0.5x" stops at the x and is refused. Words
    // such as "nan" and "inf" do pass, so a caller that needs a finite number has to check for it.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// Never returns, so parse() can use a value right after the check that calls this.
[[noreturn]] void usage(std::string_view message)
{
    fail(Failure::badUsage, message);
}

}  // namespace

// These words are what the command line accepts for each mode. The switch names every mode; the
// return after it only covers a value outside the enumeration.
std::string_view rawValue(Arguments::Mode mode)
{
    switch (mode) {
    case Arguments::Mode::probe: return "probe";
    case Arguments::Mode::prepare: return "prepare";
    case Arguments::Mode::transcribe: return "transcribe";
    case Arguments::Mode::systemaudio: return "systemaudio";
    case Arguments::Mode::devices: return "devices";
    }
    return "transcribe";
}

Arguments Arguments::parse(const std::vector<std::string>& arguments)
{
    Arguments result;
    std::size_t index = 0;
    if (!arguments.empty()) {
        // Without a match the index stays 0 and the mode stays transcribe, so a lone "talk.m4a" is
        // read by the loop below as the path.
        for (Mode mode : allModes) {
            if (arguments.front() == rawValue(mode)) {
                result.mode = mode;
                index = 1;
                break;
            }
        }
    }
    for (; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        const bool hasValue = index + 1 < arguments.size();
        // Moves the index past the value so that the loop does not read it again. The value is
        // taken whatever it looks like: "--out --check" sets outPath to "--check" and leaves
        // wantsCheck false.
        const auto takeValue = [&]() -> const std::string* { return hasValue ? &arguments[++index] : nullptr; };

        if (argument == "--id") {
            const std::string* value = takeValue();
            // The upper bound is the largest 32-bit unsigned value, so the cast below loses
            // nothing.
            const auto id = value ? parseInteger(*value, false, 0, std::numeric_limits<std::uint32_t>::max())
                                  : std::nullopt;
            if (!id) usage("--id needs a device id, as devices list prints it.");
            result.deviceID = static_cast<std::uint32_t>(*id);
        } else if (argument == "--uid") {
            const std::string* value = takeValue();
            if (!value || value->empty()) usage("--uid needs a device uid, as devices list prints it.");
            result.deviceUID = *value;
        } else if (argument == "--flow") {
            const std::string* value = takeValue();
            const auto flow = value ? deviceFlowFromRawValue(*value) : std::nullopt;
            if (!flow) usage("--flow needs render or capture.");
            result.flow = flow;
        } else if (argument == "--volume") {
            const std::string* value = takeValue();
            const auto volume = value ? parseFloating<float>(*value) : std::nullopt;
            // The finite check is needed for NaN, for which both range comparisons are false.
            if (!volume || !std::isfinite(*volume) || *volume < 0.0f || *volume > 1.0f)
                usage("--volume needs a number from 0 to 1.");
            result.volume = volume;
        } else if (argument == "--mute") {
            const std::string* value = takeValue();
            if (!value || (*value != "true" && *value != "false")) usage("--mute needs true or false.");
            result.mute = *value == "true";
        } else if (argument == "--locale") {
            // As the last argument, without a value, this option is ignored.
            if (const std::string* value = takeValue()) result.locales.push_back(*value);
        } else if (argument == "--timeout") {
            if (const std::string* value = takeValue()) {
                // Text that is not a number keeps the timeout as it was and leaves timeoutWasGiven
                // alone, which decides whether a stream gets a limit.
                if (const auto timeout = parseFloating<double>(*value)) {
                    result.timeout = *timeout;
                    result.timeoutWasGiven = true;
                }
            }
        } else if (argument == "--segments") {
            result.wantsSegments = true;
        } else if (argument == "--stream") {
            result.wantsStream = true;
        } else if (argument == "--check") {
            result.wantsCheck = true;
        } else if (argument == "--request") {
            result.wantsRequest = true;
        } else if (argument == "--out") {
            if (const std::string* value = takeValue()) result.outPath = *value;
        } else if (argument == "--exclude-pid") {
            const std::string* value = takeValue();
            // A minus is read as a sign here, but the lowest bound of 1 still refuses negative ids
            // and 0.
            const auto pid = value ? parseInteger(*value, true, 1, std::numeric_limits<std::int32_t>::max())
                                   : std::nullopt;
            if (!pid) usage("--exclude-pid needs a process id.");
            result.excludePid = static_cast<std::int32_t>(*pid);
        } else if (argument.starts_with("--")) {
            // Has to follow every known option. A single dash is not caught, so "-x" goes on as a
            // bare word.
            usage("Unknown option.");
        } else if (result.mode == Mode::devices && !result.subcommand) {
            // "devices list" sets the subcommand to "list"; further bare words go to path, where
            // the last one wins.
            result.subcommand = argument;
        } else {
            result.path = argument;
        }
    }
    return result;
}

}  // namespace ostrel
