#pragma once

// Live input as utterances: voice activity opens one and a pause closes it. While it grows, the
// utterance so far is decoded every step for a partial result; once closed it is decoded as a
// file is, window by window with the text before as prompt, and its segments are the finals,
// which never change. That decoding starts early in the pause, so that the finals are ready when
// the pause has closed the utterance; a voice that resumes first drops it. Partials are left out
// while their decoding costs more than the step, so that a machine too slow for them still keeps
// up with the finals.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/linux/whisper/LongFormTranscription.hpp"
#include "platform/linux/whisper/ShortenedWindows.hpp"
#include "platform/linux/whisper/SpokenText.hpp"
#include "platform/linux/whisper/VoiceActivity.hpp"

namespace ostrel::platform::whisper {

struct UtterancePolicy {
    // Audio kept from before the voice began, so that its first sound is not cut.
    double leadIn = 0.3;
    // The pause that closes an utterance.
    double closingPause = 0.6;
    // The pause after which the finals are decoded, ahead of the close.
    double finalsAhead = 0.3;
    // An utterance closes at this length whatever it holds: one window, with room for the lead-in.
    double longest = 28;
    // New audio between two partials (the first comes this long after the utterance opens).
    double partialStep = 0.5;
    // Padding after the audio that the encoder reads too, rather than a whole window: for a
    // partial, and for the finals, where tiny with less goes on to invent a sentence in the quiet
    // after the voice (a second of it: 41 % word errors on the LibriVox clips against 4 % with five).
    double partialMargin = 1.0;
    double finalsMargin = 5.0;
};

class LiveUtterances {
public:
    using Delivery = std::function<void(const SpokenSegment& segment, bool isFinal)>;

    // language: the language token, or -1 for an English-only model. partials: whether anyone
    // reads them; timed: whether the finals' words are timed.
    LiveUtterances(WindowModel& windows, const WhisperVocabulary& vocabulary, int language, bool partials, bool timed,
                   Delivery deliver, UtterancePolicy policy = {});

    // Samples that start at `position` samples on the input's timeline.
    void feed(std::span<const float> samples, std::int64_t position);
    // The input ended: an open utterance is closed.
    void finish();

private:
    // The utterance so far decoded as finals, and the previous text once they are said.
    struct Decoded {
        LongFormTranscription transcription;
        std::vector<SpokenSegment> finals;
    };

    void take(std::span<const float> frame, std::int64_t position);
    void close();
    Decoded decodeFinals();
    void decodePartial();

    const WhisperVocabulary& vocabulary_;
    int language_;
    bool partials_;
    bool timed_;
    Delivery deliver_;
    UtterancePolicy policy_;
    ShortenedWindows partialWindows_;
    ShortenedWindows finalWindows_;
    // Replaced by a decoded utterance's copy once its finals are said.
    std::optional<LongFormTranscription> finals_;
    VoiceActivity voice_;

    // Input not yet a whole frame.
    std::vector<float> pending_;
    std::int64_t pendingPosition_ = 0;
    std::deque<float> leadIn_;
    bool open_ = false;
    std::vector<float> utterance_;
    std::int64_t utteranceStart_ = 0;
    std::size_t quietSamples_ = 0;
    std::size_t partialAt_ = 0;
    // The finals of the utterance decoded in its pause, while no voice has followed.
    std::optional<Decoded> ahead_;
    std::chrono::steady_clock::duration partialCost_{};
};

}  // namespace ostrel::platform::whisper
