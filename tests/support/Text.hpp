#pragma once

#include <string>
#include <vector>

namespace ostrel::testing {

// The words of a text in lower case, without punctuation.
std::vector<std::string> wordsOf(const std::string& text);
// The text without blanks at its ends.
std::string trimmed(const std::string& text);

}  // namespace ostrel::testing
