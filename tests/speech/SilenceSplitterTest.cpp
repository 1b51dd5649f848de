#include <gtest/gtest.h>

#include <cmath>

#include "platform/linux/speech/SilenceSplitter.hpp"

namespace ostrel::testing {
namespace {

using platform::SilenceSplitter::cutNear;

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

constexpr std::size_t second = 16000;

double cutSeconds(const std::vector<std::int16_t>& audio, double target, double reach)
{
    return double(cutNear(audio, std::size_t(target * second), std::size_t(reach * second))) / second;
}

TEST(SilenceSplitter, CutsFallInTheMiddleOfTheGapNearestTheTarget)
{
    // Gaps at 9-10 s, 19.5-20.5 s and 30-30.2 s in 40 s.
    const std::vector<std::int16_t> audio = audioOf(
        {{9, true}, {1, false}, {9.5, true}, {1, false}, {9.5, true}, {0.2, false}, {9.8, true}});
    EXPECT_NEAR(cutSeconds(audio, 20, 10), 20.0, 0.05);
    EXPECT_NEAR(cutSeconds(audio, 11, 5), 9.5, 0.05);
    // The pause at 30 s is too short to count; the gap at 20 s is the nearest one within reach.
    EXPECT_NEAR(cutSeconds(audio, 30, 10), 20.0, 0.05);
}

TEST(SilenceSplitter, NearestGapWinsOverALongerOneFurtherAway)
{
    // A 3 s pause at 12-15 s and a short one at 19.8-20.3 s: cutting in the long one would leave
    // 13.5 s and 26.5 s, one decoder idle for half the run.
    const std::vector<std::int16_t> audio = audioOf({{12, true}, {3, false}, {4.8, true}, {0.5, false}, {19.7, true}});
    EXPECT_NEAR(cutSeconds(audio, 20, 10), 20.05, 0.05);
}

TEST(SilenceSplitter, WithoutAGapInReachTheQuietestMomentIsCut)
{
    // Speech that dips briefly at 20 s and has a real gap only at 2 s: memory must stay bounded,
    // so the cut goes where the audio is quietest near the target, not to the far gap.
    std::vector<std::int16_t> audio = audioOf({{2, true}, {1, false}, {37, true}});
    for (std::size_t index = 20 * second; index < 20 * second + second / 10; ++index) audio[index] /= 8;
    EXPECT_NEAR(cutSeconds(audio, 20, 5), 20.05, 0.1);
}

TEST(SilenceSplitter, CutIsAlwaysStrictlyInsideTheAudio)
{
    const std::vector<std::int16_t> loud = audioOf({{3, true}});
    const std::vector<std::int16_t> silent(3 * second, 0);
    const std::vector<std::int16_t> tiny(100, 0);
    for (const std::vector<std::int16_t>* audio : {&loud, &silent, &tiny}) {
        for (std::size_t target : {std::size_t(0), second, 10 * second}) {
            const std::size_t cut = cutNear(*audio, target, second);
            EXPECT_GT(cut, 0u);
            EXPECT_LT(cut, audio->size());
        }
    }
}

}  // namespace
}  // namespace ostrel::testing
