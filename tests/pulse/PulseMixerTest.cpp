#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/pulse/PulseMixer.hpp"

namespace ostrel::platform::pulse {
namespace {

std::vector<float> pull(PulseMixer& mixer, std::size_t frames)
{
    std::vector<float> out(frames, -99.0f);
    mixer.pull(out.data(), frames);
    return out;
}

std::vector<float> filled(std::size_t frames, float value) { return std::vector<float>(frames, value); }

TEST(PulseMixer, IsSilentUntilAStreamHoldsItsReserve)
{
    PulseMixer mixer(4, 100, 0);
    mixer.addStream(1);
    EXPECT_EQ(pull(mixer, 3), filled(3, 0.0f));
    const auto samples = filled(3, 0.5f);
    mixer.push(1, samples.data(), samples.size());
    EXPECT_EQ(pull(mixer, 3), filled(3, 0.0f)) << "3 frames are below the reserve of 4";
    mixer.push(1, samples.data(), 1);
    EXPECT_EQ(pull(mixer, 4), filled(4, 0.5f));
}

TEST(PulseMixer, SumsStreamsByTheirOwnPositions)
{
    PulseMixer mixer(2, 100, 0);
    mixer.addStream(1);
    mixer.addStream(2);
    const std::vector<float> first = {0.1f, 0.2f, 0.3f, 0.4f};
    const std::vector<float> second = {1.0f, 2.0f};
    // The second stream's audio arrives in two pieces; it still lines up sample by sample.
    mixer.push(1, first.data(), first.size());
    mixer.push(2, second.data(), 2);
    mixer.push(2, second.data(), 2);
    const auto mixed = pull(mixer, 4);
    EXPECT_FLOAT_EQ(mixed[0], 1.1f);
    EXPECT_FLOAT_EQ(mixed[1], 2.2f);
    EXPECT_FLOAT_EQ(mixed[2], 1.3f);
    EXPECT_FLOAT_EQ(mixed[3], 2.4f);
}

TEST(PulseMixer, PadsARunDryStreamAndWaitsForADoubledReserve)
{
    PulseMixer mixer(2, 10, 0);
    mixer.addStream(1);
    const auto samples = filled(8, 0.25f);
    mixer.push(1, samples.data(), 3);
    EXPECT_EQ(pull(mixer, 4), (std::vector<float>{0.25f, 0.25f, 0.25f, 0.0f}));
    mixer.push(1, samples.data(), 3);
    EXPECT_EQ(pull(mixer, 2), filled(2, 0.0f)) << "3 frames are below the doubled reserve of 4";
    mixer.push(1, samples.data(), 1);
    EXPECT_EQ(pull(mixer, 4), filled(4, 0.25f));
    // Running dry again doubles no further than half the maximum.
    EXPECT_EQ(pull(mixer, 1), filled(1, 0.0f));
    mixer.push(1, samples.data(), 5);
    EXPECT_EQ(pull(mixer, 5), filled(5, 0.25f));
}

TEST(PulseMixer, PullsAStreamFarAheadBackToItsReserve)
{
    PulseMixer mixer(2, 5, 0);
    mixer.addStream(1);
    const std::vector<float> samples = {1, 2, 3, 4, 5, 6};
    mixer.push(1, samples.data(), samples.size());
    // Over the maximum of 5: the oldest frames go, the newest 2 stay.
    EXPECT_EQ(pull(mixer, 3), (std::vector<float>{5, 6, 0}));
}

TEST(PulseMixer, HolesAreSilenceAndARemovedStreamPlaysOutOnlyWhatItHeld)
{
    PulseMixer mixer(3, 100, 0);
    mixer.addStream(1);
    mixer.pushSilence(1, 2);
    const auto samples = filled(2, 0.5f);
    mixer.push(1, samples.data(), 2);
    EXPECT_EQ(pull(mixer, 4), (std::vector<float>{0, 0, 0.5f, 0.5f}));
    // The end of a stream that stopped playing, below its reserve: still in the mix.
    mixer.push(1, samples.data(), 2);
    mixer.removeStream(1);
    mixer.push(1, samples.data(), 2);
    mixer.pushSilence(1, 2);
    mixer.push(7, samples.data(), 2);
    EXPECT_EQ(pull(mixer, 3), (std::vector<float>{0.5f, 0.5f, 0.0f}));
    EXPECT_EQ(pull(mixer, 2), filled(2, 0.0f));
    EXPECT_EQ(mixer.drain(), std::vector<float>{}) << "gone once played out";
}

// What a recording's last cycle gets at its stop.
TEST(PulseMixer, DrainMixesEveryQueueToTheLongestAndEmptiesThem)
{
    PulseMixer mixer(4, 100, 0);
    mixer.addStream(1);
    mixer.addStream(2);
    mixer.addStream(3);
    const std::vector<float> first = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    const std::vector<float> second = {1.0f, 1.0f};
    mixer.push(1, first.data(), first.size());
    EXPECT_EQ(pull(mixer, 1), filled(1, 0.1f));
    // Below its reserve, never played yet: its audio was played before the stop all the same.
    mixer.push(2, second.data(), second.size());
    mixer.removeStream(1);
    const auto drained = mixer.drain();
    ASSERT_EQ(drained.size(), 4u);
    EXPECT_FLOAT_EQ(drained[0], 1.2f);
    EXPECT_FLOAT_EQ(drained[1], 1.3f);
    EXPECT_FLOAT_EQ(drained[2], 0.4f);
    EXPECT_FLOAT_EQ(drained[3], 0.5f);
    EXPECT_TRUE(mixer.drain().empty());
    EXPECT_FALSE(mixer.hasAudio());
}

TEST(PulseMixer, AStreamThatStartsAtSoundDropsOnlyTheSilenceBeforeIt)
{
    PulseMixer mixer(2, 100, 0);
    mixer.addStream(1, true);
    const std::vector<float> silence = filled(3, 0.0f);
    mixer.push(1, silence.data(), silence.size());
    mixer.pushSilence(1, 4);
    EXPECT_FALSE(mixer.hasAudio()) << "an idle sink's zeros do not start the timeline";
    const std::vector<float> sound = {0.0f, 0.0f, 0.5f, 0.0f, 0.25f};
    mixer.push(1, sound.data(), sound.size());
    EXPECT_TRUE(mixer.hasAudio());
    // Once sounding, silence and holes are kept as the audio's own.
    mixer.pushSilence(1, 1);
    EXPECT_EQ(pull(mixer, 5), (std::vector<float>{0.5f, 0.0f, 0.25f, 0.0f, 0.0f}));
}

// A moved stream's new monitor does not begin where the old one ended: the join is a crossfade
// rather than a step, and it costs no more than the overlap.
TEST(PulseMixer, ARejoinedStreamCrossfadesItsNewSourceOverTheEndOfTheOld)
{
    PulseMixer mixer(1, 100, 4);
    mixer.addStream(1);
    mixer.addStream(2);
    const auto loud = filled(6, 1.0f);
    const auto quiet = filled(6, 0.0f);
    const auto even = filled(6, 0.5f);
    mixer.push(1, loud.data(), loud.size());
    mixer.push(2, even.data(), even.size());
    mixer.rejoinStream(1);
    mixer.rejoinStream(2);
    // The new source's audio arrives in pieces, as a monitor's does.
    for (std::size_t i = 0; i < quiet.size(); ++i) mixer.push(1, quiet.data() + i, 1);
    mixer.push(2, even.data(), even.size());
    const auto mixed = pull(mixer, 9);
    // Stream 2 goes on unchanged: the gains add up to one.
    EXPECT_FLOAT_EQ(mixed[0], 1.5f);
    EXPECT_FLOAT_EQ(mixed[1], 1.5f);
    for (std::size_t i = 2; i < 6; ++i) {
        EXPECT_GT(mixed[i], 0.5f) << i;
        EXPECT_LT(mixed[i], mixed[i - 1]) << i;
        EXPECT_LT(mixed[i - 1] - mixed[i], 0.4f) << "no step at " << i;
    }
    EXPECT_FLOAT_EQ(mixed[2] + mixed[5], 2.0f) << "a symmetric fade";
    EXPECT_EQ((std::vector<float>(mixed.begin() + 6, mixed.end())), (std::vector<float>{0.5f, 0.5f, 0.0f}))
        << "6 frames of each source less the 4 they overlap";
    // Only the first audio after the rejoin is blended.
    mixer.push(1, loud.data(), 2);
    EXPECT_EQ(pull(mixer, 2), filled(2, 1.0f));
}

TEST(PulseMixer, ARejoinBlendsOnlyWhatIsStillUnplayed)
{
    PulseMixer mixer(1, 100, 4);
    mixer.addStream(1);
    const auto loud = filled(3, 1.0f);
    const auto quiet = filled(4, 0.0f);
    mixer.push(1, loud.data(), loud.size());
    mixer.rejoinStream(1);
    mixer.push(1, quiet.data(), 1);
    // Played before the new source reached them: out of the crossfade.
    const auto first = pull(mixer, 2);
    EXPECT_LT(first[0], 1.0f);
    EXPECT_FLOAT_EQ(first[1], 1.0f);
    mixer.push(1, quiet.data(), 3);
    const auto rest = pull(mixer, 3);
    EXPECT_GT(rest[0], 0.0f);
    EXPECT_LT(rest[0], 1.0f);
    EXPECT_EQ((std::vector<float>(rest.begin() + 1, rest.end())), filled(2, 0.0f));

    // A stream that holds nothing at the rejoin starts its new audio as it comes.
    mixer.rejoinStream(1);
    mixer.push(1, loud.data(), 2);
    EXPECT_EQ(pull(mixer, 2), filled(2, 1.0f));
}

}  // namespace
}  // namespace ostrel::platform::pulse
