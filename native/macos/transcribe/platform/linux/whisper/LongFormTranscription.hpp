#pragma once

// A recording of any length, 30 s window by window: each window starts where the last complete
// timestamp of the one before ended, with that window's text as prompt. The samples are read as
// the windows need them, so memory holds one window whatever the length.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/linux/whisper/WhisperNetwork.hpp"
#include "platform/linux/whisper/WhisperVocabulary.hpp"
#include "platform/linux/whisper/WindowSearch.hpp"

namespace ostrel::platform::whisper {

constexpr int sampleRate = 16000;
constexpr int samplesPerFrame = 160;
constexpr int windowFrames = 3000;
constexpr int windowSamples = windowFrames * samplesPerFrame;
// Seconds per timestamp step.
constexpr double timestampStep = 0.02;

// What the search reads a window through: the encoder in production, a script in tests.
class WindowModel {
public:
    virtual ~WindowModel() = default;
    virtual int textContext() const = 0;
    // Encodes one window of windowSamples samples (the audio, then zeros).
    virtual void encode(std::span<const float> window) = 0;
    // A decoder over the window last encoded; recording: keep the alignment heads' attention.
    virtual std::unique_ptr<DecoderState> startDecoding(bool recording) = 0;
};

// A stretch of speech the model marked with timestamps, in seconds from the start of the input.
struct TimedSegment {
    double start = 0;
    double end = 0;
    // Its tokens, text and timestamps.
    std::vector<int> tokens;
};

struct DecodedSpan {
    // Where the window starts in the input, in seconds, and how much of it is audio.
    double windowStart = 0;
    double audioSeconds = 0;
    std::vector<TimedSegment> segments;
};

// Fills as much of the span as it can; 0 at the end of the input. Throws on a read failure.
using SampleReader = std::function<std::size_t(std::span<float> into)>;
// Called after each window with what it said, while the model still holds that window.
using SpanSink = std::function<void(const DecodedSpan&)>;

class LongFormTranscription {
public:
    // language: the language token, or -1 for an English-only model.
    LongFormTranscription(WindowModel& model, const WhisperVocabulary& vocabulary, int language,
                          SearchOptions options = {});

    // Reads the input to its end and decodes it. Each run starts its windows at the input's
    // start; the previous text carries over from the run before.
    void run(const SampleReader& read, const SpanSink& sink);
    // The previous text, as the next window would be prompted with it.
    std::vector<int> prompt() const { return {prompt_.begin(), prompt_.end()}; }

private:
    // Decodes the window at seek (frames) holding `frames` frames of audio; answers how far to
    // move on.
    int decodeWindow(std::span<const float> window, std::int64_t seek, int frames, const SpanSink& sink);

    WindowModel& model_;
    const WhisperVocabulary& vocabulary_;
    int language_;
    SearchOptions options_;
    // The previous text, as much of it as a prompt can hold.
    std::deque<int> prompt_;
};

}  // namespace ostrel::platform::whisper
