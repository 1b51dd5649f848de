#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The text as a JSON string literal, quotes included. Bytes that are not valid UTF-8
// are replaced by U+FFFD so that the line stays valid JSON.
std::string jsonString(std::string_view text);

// Seconds as a JSON number with exactly two decimals; "0" when not finite or out of ±86400.
std::string jsonSeconds(double seconds);

// A 0..1 fraction with at most three decimals and no trailing zeros.
std::string jsonUnitInterval(float value);

}  // namespace ostrel
