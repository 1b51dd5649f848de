#pragma once

// Decoding one 30 s window: greedy at temperature 0, and again at rising temperatures while the
// text repeats itself (compresses too well) or the model doubts it (low average log-probability),
// unless the model says nobody speaks. Greedy text that repeats itself under the previous text as
// prompt is first read again greedily without it.

#include <span>
#include <vector>

#include "platform/linux/whisper/WhisperNetwork.hpp"
#include "platform/linux/whisper/WhisperVocabulary.hpp"

namespace ostrel::platform::whisper {

struct DecodedWindow {
    // The tokens chosen, text and timestamps, without the end token.
    std::vector<int> tokens;
    double temperature = 0;
    double averageLogProbability = 0;
    double compressionRatio = 0;
    double noSpeechProbability = 0;
    // Nobody speaks in the window: its tokens are not to be used.
    bool silent = false;
};

struct SearchOptions {
    std::vector<double> temperatures{0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
    double compressionRatioLimit = 2.4;
    double logProbabilityLimit = -1.0;
    double noSpeechLimit = 0.6;
};

// How well the text compresses with zlib: repeated text compresses far better than speech.
double compressionRatio(const std::string& text);

// Decodes the window the state reads, from an empty state. prompt: the tokens of the text before
// (at most half the text context is used); language: the language token, or -1 for a model that
// knows English alone. Throws std::bad_alloc as the state does.
DecodedWindow searchWindow(DecoderState& state, std::span<const int> prompt, int language,
                           const WhisperVocabulary& vocabulary, int textContext, const SearchOptions& options = {});

}  // namespace ostrel::platform::whisper
