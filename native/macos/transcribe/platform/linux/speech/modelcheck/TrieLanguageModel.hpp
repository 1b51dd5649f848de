#pragma once

// The language model in the binary trie form, which the engine reads without further checks.

#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/speech/modelcheck/Cursor.hpp"

namespace ostrel::platform::modelcheck {

inline constexpr int maxLanguageModelOrder = 5;
inline constexpr std::string_view trieHeader = "Trie Language Model";

// Checks the file from just after its header to its end, and gives its words.
Fault checkTrieLanguageModel(Cursor& file, std::vector<std::string>& words);

}  // namespace ostrel::platform::modelcheck
