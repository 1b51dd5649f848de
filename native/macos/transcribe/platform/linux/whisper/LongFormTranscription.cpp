#include "platform/linux/whisper/LongFormTranscription.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::platform::whisper {
namespace {

constexpr double frameSeconds = double(samplesPerFrame) / sampleRate;
// Frames per timestamp step: the encoder halves the frame rate.
constexpr int framesPerStep = 2;

// Below -60 dBFS throughout a window holds no speech; the model would still write a word or two
// ("you") for a window of digital silence, and surely enough that no-speech detection lets it pass.
constexpr float inaudible = 0.001f;

bool inaudibleThroughout(std::span<const float> samples)
{
    return std::all_of(samples.begin(), samples.end(), [](float sample) { return std::fabs(sample) < inaudible; });
}

bool hasText(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return c != ' '; });
}

}  // namespace

LongFormTranscription::LongFormTranscription(WindowModel& model, const WhisperVocabulary& vocabulary, int language,
                                             SearchOptions options)
    : model_(model), vocabulary_(vocabulary), language_(language), options_(std::move(options))
{
}

void LongFormTranscription::run(const SampleReader& read, const SpanSink& sink)
{
    // buffer holds the input from the current window's start on, at most one window of it.
    std::vector<float> buffer;
    buffer.reserve(windowSamples);
    std::vector<float> window(windowSamples);
    bool ended = false;
    std::int64_t seek = 0;
    for (;;) {
        while (!ended && buffer.size() < std::size_t(windowSamples)) {
            const std::size_t held = buffer.size();
            buffer.resize(windowSamples);
            const std::size_t got = read(std::span<float>(buffer).subspan(held));
            buffer.resize(held + std::min(got, std::size_t(windowSamples) - held));
            ended = got == 0;
        }
        const int frames = int(std::min<std::size_t>(windowFrames, buffer.size() / samplesPerFrame));
        if (frames == 0) return;
        const auto audio = std::size_t(frames) * samplesPerFrame;
        std::copy_n(buffer.begin(), audio, window.begin());
        std::fill(window.begin() + std::ptrdiff_t(audio), window.end(), 0.0f);
        const int advance = decodeWindow(window, seek, frames, sink);
        seek += advance;
        buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(std::size_t(advance) * samplesPerFrame));
    }
}

int LongFormTranscription::decodeWindow(std::span<const float> window, std::int64_t seek, int frames,
                                        const SpanSink& sink)
{
    DecodedSpan span;
    span.windowStart = double(seek) * frameSeconds;
    span.audioSeconds = frames * frameSeconds;
    if (inaudibleThroughout(window.first(std::size_t(frames) * samplesPerFrame))) {
        sink(span);
        return frames;
    }
    model_.encode(window);
    const std::unique_ptr<DecoderState> state = model_.startDecoding(false);
    const DecodedWindow decoded =
        searchWindow(*state, prompt(), language_, vocabulary_, model_.textContext(), options_);

    if (decoded.silent) {
        sink(span);
        return frames;
    }
    const std::vector<int>& tokens = decoded.tokens;
    const double audioEnd = span.windowStart + span.audioSeconds;
    const auto timeOf = [&](int token, double otherwise) {
        return vocabulary_.isTimestamp(token)
                   ? std::min(audioEnd, span.windowStart + (token - vocabulary_.timestampBegin) * timestampStep)
                   : otherwise;
    };
    const auto isTime = [&](std::size_t index) { return vocabulary_.isTimestamp(tokens[index]); };

    // Two timestamps in a row close one segment and open the next.
    std::vector<std::size_t> cuts;
    for (std::size_t index = 1; index < tokens.size(); ++index) {
        if (isTime(index - 1) && isTime(index)) cuts.push_back(index);
    }
    const std::size_t count = tokens.size();
    const bool endsOnLoneTime = count >= 2 && !isTime(count - 2) && isTime(count - 1);
    int advance = frames;
    if (!cuts.empty()) {
        if (endsOnLoneTime) cuts.push_back(count);
        std::size_t from = 0;
        for (const std::size_t cut : cuts) {
            TimedSegment segment;
            segment.tokens.assign(tokens.begin() + std::ptrdiff_t(from), tokens.begin() + std::ptrdiff_t(cut));
            segment.start = timeOf(segment.tokens.front(), span.windowStart);
            segment.end = timeOf(segment.tokens.back(), audioEnd);
            span.segments.push_back(std::move(segment));
            from = cut;
        }
        // The text after the last complete segment is read again with the next window, unless
        // the model said the speech runs to this window's end.
        if (!endsOnLoneTime) advance = (tokens[from - 1] - vocabulary_.timestampBegin) * framesPerStep;
    } else if (!tokens.empty()) {
        // An opening time says where the speech starts; only a closing one says where it ends.
        TimedSegment segment;
        segment.tokens = tokens;
        segment.start = timeOf(tokens.front(), span.windowStart);
        segment.end = count >= 2 && isTime(count - 1) ? timeOf(tokens.back(), audioEnd) : audioEnd;
        span.segments.push_back(std::move(segment));
    }
    // An instant or a segment of blanks says nothing.
    std::erase_if(span.segments, [&](const TimedSegment& segment) {
        return segment.end <= segment.start || !hasText(vocabulary_.text(segment.tokens));
    });
    sink(span);

    // Text sampled hot is not trusted to lead the next window.
    if (decoded.temperature > 0.5) {
        prompt_.clear();
    } else {
        for (const TimedSegment& segment : span.segments) prompt_.insert(prompt_.end(), segment.tokens.begin(), segment.tokens.end());
        const auto limit = std::size_t(std::max(model_.textContext() / 2 - 1, 0));
        while (prompt_.size() > limit) prompt_.pop_front();
    }
    // A window always moves the input on, whatever the model wrote.
    return std::clamp(advance, 1, frames);
}

}  // namespace ostrel::platform::whisper
