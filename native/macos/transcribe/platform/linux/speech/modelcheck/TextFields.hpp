#pragma once

// The text parts of model files: words of a line, whole numbers, trimmed lines.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::platform::modelcheck {

// The words of a line, split at white space.
std::vector<std::string_view> wordsOf(std::string_view line);

// A decimal integer of at most ten characters, as the engine's headers hold; none otherwise.
std::optional<std::int64_t> wholeNumber(std::string_view text);

// The line without white space at either end.
std::string_view trimmed(std::string_view line);

}  // namespace ostrel::platform::modelcheck
