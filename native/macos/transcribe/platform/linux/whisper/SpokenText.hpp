#pragma once

// What the engine heard, in seconds on the input's timeline: segments of text as the model
// writes it, each with its words when they were timed.

#include <span>
#include <string>
#include <vector>

#include "platform/linux/whisper/LongFormTranscription.hpp"
#include "platform/linux/whisper/WhisperVocabulary.hpp"
#include "platform/linux/whisper/WordAlignment.hpp"

namespace ostrel::platform::whisper {

struct SpokenWord {
    // With the space before it, as the model writes it.
    std::string text;
    double start = 0;
    double end = 0;
};

struct SpokenSegment {
    std::string text;
    double start = 0;
    double end = 0;
    std::vector<SpokenWord> words;
};

// The words of text tokens: a token that starts with a space starts a word, any other belongs to
// the word before (punctuation, the rest of a word). times: one per token, from offset.
std::vector<SpokenWord> groupWords(const WhisperVocabulary& vocabulary, std::span<const int> tokens,
                                   std::span<const TokenTime> times, double offset);

// The segments of a decoded window, their words timed from the alignment heads when timed is set.
// The model must still hold the window. Word ends never pass the audio's end nor go back.
std::vector<SpokenSegment> spokenSegments(WindowModel& model, const WhisperVocabulary& vocabulary, int language,
                                          const DecodedSpan& span, bool timed);

}  // namespace ostrel::platform::whisper
