#include <gtest/gtest.h>

#include <cmath>

#include "platform/linux/speech/SilenceSplitter.hpp"

namespace ostrel::testing {
namespace {

using platform::SilenceSplitter::cutPoints;

struct Stretch {
    double seconds;
    bool loud;
};

// Loud noise-like bursts and quiet gaps over a low noise floor.
std::vector<std::int16_t> audioOf(const std::vector<Stretch>& stretches)
{
    std::vector<std::int16_t> samples;
    std::uint32_t state = 12345;
    for (const Stretch& stretch : stretches) {
        const auto count = std::size_t(stretch.seconds * 16000);
        for (std::size_t index = 0; index < count; ++index) {
            state = state * 1664525u + 1013904223u;
            const double noise = double(state >> 16) / 32768.0 - 1.0;
            const double tone = std::sin(double(index) * 0.07);
            samples.push_back(std::int16_t(stretch.loud ? 8000 * tone + 2000 * noise : 30 * noise));
        }
    }
    return samples;
}

TEST(SilenceSplitter, CutsFallInTheMiddleOfTheGapNearestEachShare)
{
    // Gaps at 9-10 s, 19.5-20.5 s and 30-30.2 s in 40 s.
    const std::vector<std::int16_t> audio = audioOf(
        {{9, true}, {1, false}, {9.5, true}, {1, false}, {9.5, true}, {0.2, false}, {9.8, true}});
    const std::vector<std::size_t> cuts = cutPoints(audio, 2);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_NEAR(double(cuts[0]) / 16000, 20.0, 0.05);

    // The share at 30 s has only a 0.2 s pause, too short to cut in.
    const std::vector<std::size_t> four = cutPoints(audio, 4);
    ASSERT_EQ(four.size(), 2u);
    EXPECT_NEAR(double(four[0]) / 16000, 9.5, 0.05);
    EXPECT_NEAR(double(four[1]) / 16000, 20.0, 0.05);
}

TEST(SilenceSplitter, NearestGapWinsOverALongerOneFurtherAway)
{
    // A 3 s pause at 12-15 s and a short one at 19.8-20.3 s: cutting in the long one would leave
    // 13.5 s and 26.5 s, one decoder idle for half the run.
    const std::vector<std::int16_t> audio = audioOf({{12, true}, {3, false}, {4.8, true}, {0.5, false}, {19.7, true}});
    const std::vector<std::size_t> cuts = cutPoints(audio, 2);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_NEAR(double(cuts[0]) / 16000, 20.05, 0.05);
}

TEST(SilenceSplitter, NoCutWithoutAQuietStretchLongEnoughOrWithOnePiece)
{
    const std::vector<std::int16_t> pausesTooShort = audioOf({{10, true}, {0.2, false}, {10, true}});
    EXPECT_TRUE(cutPoints(pausesTooShort, 2).empty());
    const std::vector<std::int16_t> gapped = audioOf({{10, true}, {1, false}, {10, true}});
    EXPECT_TRUE(cutPoints(gapped, 1).empty());
    EXPECT_TRUE(cutPoints({}, 4).empty());
}

TEST(SilenceSplitter, GapFarFromEveryShareIsNotUsed)
{
    // The only gap sits at 2 s of 40: cutting there would leave one piece doing all the work.
    const std::vector<std::int16_t> audio = audioOf({{2, true}, {1, false}, {37, true}});
    EXPECT_TRUE(cutPoints(audio, 2).empty());
}

}  // namespace
}  // namespace ostrel::testing
