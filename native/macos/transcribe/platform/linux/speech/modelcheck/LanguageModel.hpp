#pragma once

// The language model in whichever form the engine reads it: the trie binary form checked whole,
// the text and the older binary forms only as far as their headers.

#include <vector>

#include "platform/linux/speech/modelcheck/PocketsphinxModelCheck.hpp"

namespace ostrel::platform::modelcheck {

void checkLanguageModel(const std::vector<unsigned char>& bytes, PocketsphinxModelCheck& check);

}  // namespace ostrel::platform::modelcheck
