#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The text without leading and trailing Unicode whitespace and newlines (tab, line feed, space,
// no-break space, line separator and the rest of the White_Space set). Inner text is untouched.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace ostrel
