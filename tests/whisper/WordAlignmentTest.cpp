#include <gtest/gtest.h>

#include <random>

#include "platform/linux/whisper/WordAlignment.hpp"

namespace ostrel::testing {
namespace {

using platform::whisper::alignTokens;
using platform::whisper::TokenTime;

// Attention as the decoder records it: heads x positions x frames, each row summing to one. Rows
// [textBegin - 1, textEnd - 1] attend to the block of frames given; the others spread evenly.
struct Attention {
    int heads, positions, frames;
    std::vector<float> values;

    Attention(int heads, int positions, int frames)
        : heads(heads), positions(positions), frames(frames), values(std::size_t(heads) * positions * frames)
    {
        for (float& value : values) value = 1.0f / float(frames);
    }

    void focus(int head, int position, int firstFrame, int endFrame, float share)
    {
        float* row = values.data() + (std::size_t(head) * positions + position) * frames;
        const float rest = (1.0f - share) / float(frames - (endFrame - firstFrame));
        for (int frame = 0; frame < frames; ++frame)
            row[frame] = frame >= firstFrame && frame < endFrame ? share / float(endFrame - firstFrame) : rest;
    }
};

TEST(WordAlignment, TokensStartWhereTheirAttentionMovesOn)
{
    // Start tokens at 0 and 1, four text tokens at 2..5, end of text at 6; the position before
    // each token predicts it, so positions 1..5 carry blocks 16 frames (0.32 s) apart.
    Attention attention(2, 7, 100);
    for (int row = 0; row < 5; ++row) {
        attention.focus(0, 1 + row, 16 * row, 16 * row + 16, 0.8f);
        attention.focus(1, 1 + row, 16 * row, 16 * row + 16, 0.5f);
    }
    const std::vector<TokenTime> times = alignTokens(attention.values, 2, 7, 100, 2, 6, 80);
    ASSERT_EQ(times.size(), 4u);
    for (std::size_t token = 0; token < times.size(); ++token) {
        SCOPED_TRACE(token);
        EXPECT_DOUBLE_EQ(times[token].start, 0.32 * double(token));
        EXPECT_DOUBLE_EQ(times[token].end, 0.32 * double(token + 1));
    }
}

TEST(WordAlignment, AttentionPastTheAudioDoesNotPlaceAToken)
{
    // The end of text looks at frames after the audio (the window's padding): the last token must
    // still end within the 70 frames the audio covers.
    Attention attention(1, 7, 100);
    for (int row = 0; row < 4; ++row) attention.focus(0, 1 + row, 16 * row, 16 * row + 16, 0.8f);
    attention.focus(0, 5, 80, 100, 0.9f);
    const std::vector<TokenTime> times = alignTokens(attention.values, 1, 7, 100, 2, 6, 70);
    ASSERT_EQ(times.size(), 4u);
    EXPECT_LE(times.back().end, 70 / 50.0);
    EXPECT_DOUBLE_EQ(times[2].start, 0.64);
}

TEST(WordAlignment, TimesNeverGoBackwardsAndStayWithinTheAudio)
{
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> weight(0.0f, 1.0f);
        const int heads = 3, positions = 20, frames = 150, audioFrames = 120;
        std::vector<float> values(std::size_t(heads) * positions * frames);
        for (float& value : values) value = weight(random);
        const std::vector<TokenTime> times = alignTokens(values, heads, positions, frames, 4, 19, audioFrames);
        ASSERT_EQ(times.size(), 15u);
        double previous = 0;
        for (const TokenTime& time : times) {
            EXPECT_GE(time.start, previous);
            EXPECT_GE(time.end, time.start);
            EXPECT_LE(time.end, audioFrames / 50.0);
            previous = time.start;
        }
    }
}

TEST(WordAlignment, ArgumentsThatDoNotFitTheAttentionGiveNoTimes)
{
    const std::vector<float> values(2 * 5 * 10, 0.1f);
    struct Case {
        const char* name;
        int heads, positions, frames, textBegin, textEnd;
    };
    for (const Case& c : {Case{"no text", 2, 5, 10, 3, 3}, Case{"text past the positions", 2, 5, 10, 2, 6},
                          Case{"text at position 0", 2, 5, 10, 0, 3}, Case{"sizes not the attention's", 2, 5, 11, 1, 3},
                          Case{"no heads", 0, 5, 10, 1, 3}}) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(alignTokens(values, c.heads, c.positions, c.frames, c.textBegin, c.textEnd, 10).empty());
    }
    // A single frame of audio still gives every token a (zero-length) time.
    EXPECT_EQ(alignTokens(values, 2, 5, 10, 1, 4, 1).size(), 3u);
}

}  // namespace
}  // namespace ostrel::testing
