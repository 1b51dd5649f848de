#include "platform/linux/whisper/SpokenText.hpp"

#include <algorithm>

namespace ostrel::platform::whisper {
namespace {

// Encoder frames per second: two mel frames each.
constexpr double encoderFramesPerSecond = 50;

// When each text token of the window was spoken, from the window's start: the text alone is fed
// again without timestamps, as the alignment heads were trained to follow it.
std::vector<TokenTime> alignWindow(WindowModel& model, const WhisperVocabulary& vocabulary, int language,
                                   const std::vector<int>& text, double audioSeconds)
{
    std::vector<int> fed{vocabulary.startOfTranscript};
    if (language >= 0) fed.insert(fed.end(), {language, vocabulary.transcribe});
    fed.push_back(vocabulary.noTimestamps);
    const int textBegin = int(fed.size());
    fed.insert(fed.end(), text.begin(), text.end());
    const int textEnd = int(fed.size());
    fed.push_back(vocabulary.endOfText);
    // The decoder holds no more positions than its context.
    if (int(fed.size()) > model.textContext()) return {};
    const std::unique_ptr<DecoderState> state = model.startDecoding(true);
    state->advance(fed, int(fed.size()));
    const std::vector<float> attention = state->recordedCrossAttention();
    const int heads = int(vocabulary.alignmentHeads.size());
    const int positions = state->length();
    if (heads == 0 || positions == 0 || attention.empty()) return {};
    const int frames = int(attention.size() / (std::size_t(heads) * std::size_t(positions)));
    const int audioFrames = std::clamp(int(audioSeconds * encoderFramesPerSecond + 0.5), 1, frames);
    return alignTokens(attention, heads, positions, frames, textBegin, textEnd, audioFrames);
}

}  // namespace

std::vector<SpokenWord> groupWords(const WhisperVocabulary& vocabulary, std::span<const int> tokens,
                                   std::span<const TokenTime> times, double offset)
{
    std::vector<SpokenWord> words;
    for (std::size_t index = 0; index < tokens.size() && index < times.size(); ++index) {
        const std::string& bytes = vocabulary.bytesOf(tokens[index]);
        if (words.empty() || bytes.starts_with(' ')) {
            words.push_back({bytes, offset + times[index].start, offset + times[index].end});
        } else {
            words.back().text += bytes;
            words.back().end = offset + times[index].end;
        }
    }
    return words;
}

std::vector<SpokenSegment> spokenSegments(WindowModel& model, const WhisperVocabulary& vocabulary, int language,
                                          const DecodedSpan& span, bool timed)
{
    std::vector<SpokenSegment> segments;
    std::vector<int> text;
    for (const TimedSegment& decoded : span.segments) {
        SpokenSegment segment{vocabulary.text(decoded.tokens), decoded.start, decoded.end, {}};
        segments.push_back(std::move(segment));
        for (const int token : decoded.tokens) {
            if (vocabulary.isText(token)) text.push_back(token);
        }
    }
    if (!timed || text.empty()) return segments;
    const std::vector<TokenTime> times = alignWindow(model, vocabulary, language, text, span.audioSeconds);
    if (times.size() != text.size()) return segments;

    const double audioEnd = span.windowStart + span.audioSeconds;
    std::size_t next = 0;
    double lastEnd = span.windowStart;
    for (std::size_t index = 0; index < segments.size(); ++index) {
        std::vector<int> tokens;
        for (const int token : span.segments[index].tokens) {
            if (vocabulary.isText(token)) tokens.push_back(token);
        }
        std::vector<SpokenWord> words =
            groupWords(vocabulary, tokens, std::span<const TokenTime>(times).subspan(next, tokens.size()), span.windowStart);
        next += tokens.size();
        for (SpokenWord& word : words) {
            word.end = std::clamp(word.end, lastEnd, audioEnd);
            word.start = std::clamp(word.start, std::min(lastEnd, word.end), word.end);
            lastEnd = word.end;
        }
        segments[index].words = std::move(words);
    }
    return segments;
}

}  // namespace ostrel::platform::whisper
