#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "output/Failure.hpp"
#include "output/RawJSON.hpp"

namespace ostrel {

// One value of a line: a string, a boolean, a signed 64-bit integer or RawJSON.
// The constructors are explicit about kinds so that a string literal never turns into a boolean.
class JsonValue {
public:
    JsonValue(std::string text) : value_(std::move(text)) {}
    JsonValue(std::string_view text) : value_(std::string(text)) {}
    JsonValue(const char* text) : value_(std::string(text)) {}
    JsonValue(bool flag) : value_(flag) {}
    template <typename Integer,
              std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>, int> = 0>
    JsonValue(Integer number) : value_(static_cast<std::int64_t>(number)) {}
    JsonValue(RawJSON raw) : value_(std::move(raw)) {}

    const std::variant<std::string, bool, std::int64_t, RawJSON>& value() const { return value_; }

private:
    std::variant<std::string, bool, std::int64_t, RawJSON> value_;
};

using JsonField = std::pair<std::string, JsonValue>;
using JsonFields = std::vector<JsonField>;

// The process-wide lock held while one finished line is written.
std::mutex& outputLock();

// The fields as one line: {"key":value,...} and a line feed, no whitespace.
std::string encodeLine(const JsonFields& fields);

// Encodes the fields and writes the whole line to fd 1 with no user-space buffering.
// Safe from any thread; lines never interleave.
void writeLine(const JsonFields& fields);

// writeLine, then ends the process with the status without running static destructors.
[[noreturn]] void emit(const JsonFields& fields, int exitCode);

// emit of {"error":code,"message":message} with status 1.
[[noreturn]] void fail(Failure code, std::string_view message);

}  // namespace ostrel
