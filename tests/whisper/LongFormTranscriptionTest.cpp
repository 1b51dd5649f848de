/*
 * Runs the long-form loop against a scripted model in place of a real network and checks where
 * windows start, which segments come out and what the model is fed. The helper transcribe()
 * supplies samples that hold their own 10 ms frame number, so the first sample a model sees in a
 * window gives its start in hundredths of a second. The loop pulls samples through one callback
 * and hands finished spans to another, and the tests compare these spans with the starts and
 * tokens the model recorded. Quiet input needs its own callback, because frame numbers are far
 * from silence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/whisper/LongFormTranscription.hpp"
#include "whisper/ScriptedDecoder.hpp"

namespace ostrel::testing {
namespace {

using V = SyntheticVocabulary;
using platform::whisper::DecodedSpan;
using platform::whisper::windowSamples;

// An input whose every sample holds the number of the 10 ms frame it lies in, so a window's first
// sample tells where it starts; it counts how far reading ran ahead of the windows.
struct CountingInput {
    std::int64_t samples;
    std::int64_t read = 0;

    // Writes only the samples that are left and leaves the rest of the buffer alone; at the end of
    // the input the count falls to 0.
    std::size_t operator()(std::span<float> into)
    {
        const auto count = std::size_t(std::min<std::int64_t>(std::int64_t(into.size()), samples - read));
        // The division is done in integers, so all 160 samples of a frame hold one number: sample
        // 64000, at 4.0 s, holds 400. Even an hour ends at 359999, which a float holds exactly.
        for (std::size_t index = 0; index < count; ++index) into[index] = float((read + std::int64_t(index)) / 160);
        read += std::int64_t(count);
        return count;
    }
};

// Runs the long-form loop over `seconds` of input; script answers for window i.
std::vector<DecodedSpan> transcribe(double seconds, ScriptedModel& model, std::vector<int>* windowStarts = nullptr,
                                    std::int64_t* mostReadAhead = nullptr)
{
    static const platform::whisper::WhisperVocabulary vocabulary = V::load();
    CountingInput input{std::int64_t(seconds * 16000)};
    std::vector<DecodedSpan> spans;
    platform::whisper::LongFormTranscription transcription(model, vocabulary, V::english);
    // The lambda refers to input instead of passing it on, so the count examined below stays the
    // live one even if the callback is copied.
    transcription.run([&](std::span<float> into) { return input(into); },
                      [&](const DecodedSpan& span) {
                          spans.push_back(span);
                          // The half rounds to the nearest sample; the bare cast would lose one
                          // whenever the seconds come out slightly short.
                          const std::int64_t start = std::int64_t(span.windowStart * 16000 + 0.5);
                          // Measured from the start of the span's window, so the window's own
                          // samples count too, and a loop that reads no further than its window
                          // stays within windowSamples.
                          if (mostReadAhead) *mostReadAhead = std::max(*mostReadAhead, input.read - start);
                      });
    if (windowStarts) {
        for (const float first : model.windowStarts) windowStarts->push_back(int(first));
    }
    return spans;
}

// Gives a braced token list its type, so that it can stand inside the nested braces of a
// ScriptedWindow and in comparisons.
std::vector<int> said(std::initializer_list<int> tokens)
{
    return tokens;
}

TEST(LongForm, EachWindowStartsAtTheLastCompleteTimestampOfTheOneBefore)
{
    // Window 0 closes a segment at 4.0 s and leaves " world" unfinished; the rest say nothing.
    ScriptedModel model([](int window) {
        if (window == 0) {
            // The next window has to start at 4 s, where the finished segment closes, and not at
            // the 5 s that opens the unfinished one; otherwise the gap between them would never be
            // heard again.
            return ScriptedWindow{{said({V::time(0), V::hello, V::time(4), V::time(5), V::world, V::end})}};
        }
        return ScriptedWindow{{said({V::time(0), V::end})}};
    });
    std::vector<int> starts;
    const std::vector<DecodedSpan> spans = transcribe(40, model, &starts);
    // 4.0 s, then a full window on (34.0 s), which leaves 6 s.
    EXPECT_EQ(starts, (std::vector<int>{0, 400, 3400}));
    ASSERT_EQ(spans[0].segments.size(), 1u);
    EXPECT_DOUBLE_EQ(spans[0].segments[0].start, 0);
    EXPECT_DOUBLE_EQ(spans[0].segments[0].end, 4);
    EXPECT_EQ(spans[0].segments[0].tokens, said({V::time(0), V::hello, V::time(4)}));
    // The last window holds 6 s of audio and zeros after it.
    EXPECT_DOUBLE_EQ(spans[2].audioSeconds, 6);
    // The input ends at sample 639999, and 639999 / 160 is frame 3999; the sample after it is
    // padding.
    EXPECT_EQ(model.lastWindow[6 * 16000 - 1], 3999);
    EXPECT_EQ(model.lastWindow[6 * 16000], 0);
}

TEST(LongForm, ALoneClosingTimestampOrNoPairMovesAWholeWindow)
{
    struct Case {
        const char* what;
        std::vector<int> tokens;
        double segmentEnd;
    };
    // In the first case the pair at 3 s must not set the next start, since a single time at 7 s
    // closes the text after it. In the second nothing closes the segment, so it ends with the
    // window at 30 s. Both move on by 30 s, to frame 3000.
    const std::vector<Case> cases = {
        {"speech runs to a lone closing time", {V::time(0), V::hello, V::time(3), V::time(3), V::world, V::time(7), V::end}, 7},
        {"one segment without a closing time", {V::time(1), V::hello, V::world, V::end}, 30},
    };
    for (const Case& c : cases) {
        ScriptedModel model([&](int window) { return ScriptedWindow{{window == 0 ? c.tokens : said({V::time(0), V::end})}}; });
        std::vector<int> starts;
        const std::vector<DecodedSpan> spans = transcribe(45, model, &starts);
        EXPECT_EQ(starts, (std::vector<int>{0, 3000})) << c.what;
        ASSERT_FALSE(spans[0].segments.empty()) << c.what;
        EXPECT_DOUBLE_EQ(spans[0].segments.back().end, c.segmentEnd) << c.what;
    }
}

TEST(LongForm, TimesBeyondTheAudioEndAtItsEnd)
{
    // 10 s of audio; the model says its segment ends at 25 s.
    ScriptedModel model([](int) {
        return ScriptedWindow{{said({V::time(0), V::hello, V::time(9), V::time(9), V::world, V::time(25), V::end})}};
    });
    const std::vector<DecodedSpan> spans = transcribe(10, model);
    // A single span shows that the loop stops once the 10 s are used up, although the model's
    // times reach further.
    ASSERT_EQ(spans.size(), 1u);
    ASSERT_EQ(spans[0].segments.size(), 2u);
    EXPECT_DOUBLE_EQ(spans[0].segments[1].end, 10);
}

TEST(LongForm, PreviousTextLeadsTheNextWindowUnlessItWasSampledHot)
{
    const std::vector<int> first = {V::time(0), V::hello, V::world, V::time(20), V::end};
    std::vector<int> hot{V::time(0)};
    for (int index = 0; index < 60; ++index) hot.insert(hot.end(), {V::the, V::a});
    hot.insert(hot.end(), {V::time(20), V::end});
    for (const bool sampledHot : {false, true}) {
        // Hot: window 0 repeats itself at every temperature below 0.6, so it is read at 0.6.
        ScriptedModel model([&](int window) {
            if (window != 0) return ScriptedWindow{{said({V::time(0), V::end})}};
            // The answers serve the attempts on window 0 in order: three repetitive ones, then the
            // good one that is kept.
            return sampledHot ? ScriptedWindow{{hot, hot, hot, first}} : ScriptedWindow{{first}};
        });
        transcribe(40, model);
        // One entry for each window, not for each attempt: the hot case also gives 2, though its
        // first window is tried four times.
        ASSERT_EQ(model.fed.size(), 2u);
        const std::vector<int>& second = model.fed[1];
        if (sampledHot) {
            EXPECT_EQ(second.front(), V::start) << "no prompt after a hot window";
        } else {
            // The prompt keeps the times of the previous text but drops its end token, and the
            // start token follows directly.
            const std::vector<int> prompted = {V::previous, V::time(0), V::hello, V::world, V::time(20), V::start};
            EXPECT_EQ(std::vector<int>(second.begin(), second.begin() + 6), prompted);
        }
    }
}

TEST(LongForm, SilentWindowsAndBlankSegmentsSayNothing)
{
    ScriptedModel model([](int window) {
        if (window == 0) {
            // The answer does contain text, so an empty span can only come from the scores set
            // below.
            ScriptedWindow silent{{said({V::time(0), V::hello, V::end})}};
            silent.confidence = 0;
            silent.noSpeech = 25;
            return silent;
        }
        return ScriptedWindow{{said({V::time(0), V::blank, V::time(2), V::end})}};
    });
    std::vector<int> starts;
    const std::vector<DecodedSpan> spans = transcribe(60, model, &starts);
    EXPECT_EQ(starts, (std::vector<int>{0, 3000}));
    for (const DecodedSpan& span : spans) EXPECT_TRUE(span.segments.empty());
}

TEST(LongForm, AWindowWithoutSoundIsNotDecoded)
{
    static const platform::whisper::WhisperVocabulary vocabulary = V::load();
    // Would write " hello" if it were asked.
    ScriptedModel model([](int) { return ScriptedWindow{{said({V::time(0), V::hello, V::time(1), V::end})}}; });
    platform::whisper::LongFormTranscription transcription(model, vocabulary, V::english);
    std::int64_t left = 45 * 16000;
    std::vector<DecodedSpan> spans;
    // Digital silence and a faint hiss below -60 dBFS.
    transcription.run(
        [&](std::span<float> into) {
            const auto count = std::size_t(std::min<std::int64_t>(std::int64_t(into.size()), left));
            // The peak of 0.0009 is 20 * log10(0.0009), about -60.9 dBFS, so it lies just under
            // the limit while not being zero.
            for (std::size_t index = 0; index < count; ++index) into[index] = index % 2 ? 0.0009f : 0.0f;
            left -= std::int64_t(count);
            return count;
        },
        [&](const DecodedSpan& span) { spans.push_back(span); });
    EXPECT_TRUE(model.windowStarts.empty());
    // Skipped windows are still reported, at 0 s and 30 s, so whoever receives the spans sees the
    // input advance.
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_TRUE(spans[0].segments.empty());
    EXPECT_DOUBLE_EQ(spans[1].windowStart, 30);
}

TEST(LongForm, AnHourIsReadAWindowAheadAtMostAndEnds)
{
    // Every window moves on by one second only.
    ScriptedModel model([](int) { return ScriptedWindow{{said({V::time(0), V::hello, V::time(1), V::time(1), V::end})}}; });
    std::vector<int> starts;
    std::int64_t mostReadAhead = 0;
    const std::vector<DecodedSpan> spans = transcribe(3600, model, &starts, &mostReadAhead);
    // Reading the whole input first would already give 57,600,000 samples at window 0.
    EXPECT_LE(mostReadAhead, windowSamples);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.size(), 3600u);
    EXPECT_EQ(starts.back(), 3599 * 100);
    EXPECT_EQ(spans.size(), 3600u);
}

}  // namespace
}  // namespace ostrel::testing
