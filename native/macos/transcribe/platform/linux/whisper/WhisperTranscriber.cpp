/*
 * Turns the engine's segments into speech results and queues them for the reader, converting
 * seconds to whole ticks of the sample rate.
 */
#include "platform/linux/whisper/WhisperTranscriber.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::platform::whisper {
namespace {

constexpr std::int32_t timescale = sampleRate;

MediaTime timeAt(double seconds)
{
    // Negative times count as zero; at 16000 ticks a second, 1.5 s would give 24000.
    return {std::llround(std::max(seconds, 0.0) * timescale), timescale};
}

MediaTimeRange rangeOf(double start, double end)
{
    const MediaTime from = timeAt(start);
    // The second member is a duration, taken between rounded ticks so that start plus duration
    // lands on the rounded end. An end before the start gives zero.
    return {from, {std::max<std::int64_t>(timeAt(end).value - from.value, 0), timescale}};
}

bool blank(const std::string& text)
{
    // Empty text counts as blank too.
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

}  // namespace

void WhisperTranscriber::deliver(const SpokenSegment& segment, bool isFinal)
{
    if (blank(segment.text) || (!isFinal && !settings_.reporting.volatileResults)) return;
    SpeechResult result;
    result.isFinal = isFinal;
    result.range = rangeOf(segment.start, segment.end);
    // A segment without words falls back to one untimed run.
    if (settings_.attributes.audioTimeRange && !segment.words.empty()) {
        for (const SpokenWord& word : segment.words) result.text.runs.push_back({word.text, rangeOf(word.start, word.end)});
    } else {
        result.text.runs.push_back({segment.text, std::nullopt});
    }
    results_.yield(std::move(result));
}

void WhisperTranscriber::finish(bool failed)
{
    results_.finish(failed);
}

}  // namespace ostrel::platform::whisper
