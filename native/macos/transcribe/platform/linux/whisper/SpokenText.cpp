#include "platform/linux/whisper/SpokenText.hpp"

#include <algorithm>
#include <cctype>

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

// Punctuation alone, which the aligner gives the time up to the next word.
bool silent(const std::string& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return std::ispunct(static_cast<unsigned char>(c)); });
}

// The aligner lets a word run on into the pause after it, and start early after one: the words
// that end a sentence or open a segment keep at most twice the median word's length.
void limitWordsAtPauses(std::vector<SpokenSegment>& segments)
{
    std::vector<double> lengths;
    for (const SpokenSegment& segment : segments) {
        for (const SpokenWord& word : segment.words) {
            if (word.end > word.start) lengths.push_back(word.end - word.start);
        }
    }
    if (lengths.empty()) return;
    std::nth_element(lengths.begin(), lengths.begin() + std::ptrdiff_t(lengths.size() / 2), lengths.end());
    const double longest = 2 * std::min(lengths[lengths.size() / 2], 0.7);
    for (SpokenSegment& segment : segments) {
        for (std::size_t index = 0; index < segment.words.size(); ++index) {
            SpokenWord& word = segment.words[index];
            if (word.end - word.start <= longest) continue;
            const char last = word.text.empty() ? ' ' : word.text.back();
            if (last == '.' || last == '!' || last == '?') {
                word.end = word.start + longest;
            } else if (index == 0) {
                word.start = word.end - longest;
            }
        }
    }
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
            // A full stop is not heard: its time runs on through the pause after it.
            if (!silent(bytes)) words.back().end = offset + times[index].end;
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
        // The segment's opening timestamp says where its speech starts: the aligner starts the
        // first word at the window's start when the speech begins later. Its closing one is
        // coarser than the words' ends.
        const double from = std::min(std::max(lastEnd, segments[index].start), audioEnd);
        for (SpokenWord& word : words) {
            word.end = std::clamp(word.end, from, audioEnd);
            word.start = std::clamp(word.start, from, word.end);
            lastEnd = word.end;
        }
        segments[index].words = std::move(words);
    }
    limitWordsAtPauses(segments);
    return segments;
}

}  // namespace ostrel::platform::whisper
