#pragma once

// What the decoder may write next, applied to its logits before a token is chosen: suppressed
// tokens, and timestamps that come in pairs, never go back, open every window no later than the
// model allows, and win over text when together they are more likely than its best token.

#include <span>

#include "platform/linux/whisper/WhisperVocabulary.hpp"

namespace ostrel::platform::whisper {

// sampled: the tokens chosen so far in this window (no prompt, no start sequence). Forbidden
// tokens get -infinity.
void applyTokenRules(std::span<float> logits, std::span<const int> sampled, const WhisperVocabulary& vocabulary);

}  // namespace ostrel::platform::whisper
