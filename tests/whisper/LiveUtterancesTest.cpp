#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/linux/whisper/LiveUtterances.hpp"
#include "platform/linux/whisper/VoiceActivity.hpp"
#include "whisper/ScriptedDecoder.hpp"

namespace ostrel::testing {
namespace {

using V = SyntheticVocabulary;
using platform::whisper::LiveUtterances;
using platform::whisper::SpokenSegment;

struct Delivered {
    SpokenSegment segment;
    bool isFinal;
    // Samples fed when it came.
    std::int64_t fedBefore;
};

// Seconds of a 440 Hz tone; with syllables, it swells and fades four times a second as a voice
// does, which keeps the room's noise floor down.
std::vector<float> tone(double seconds, float amplitude = 0.3f, bool syllables = false)
{
    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t index = 0; index < samples.size(); ++index) {
        const double time = double(index) / 16000;
        const double envelope = syllables ? std::fabs(std::sin(2 * M_PI * 2 * time)) : 1.0;
        samples[index] = amplitude * float(envelope * std::sin(2 * M_PI * 440 * time));
    }
    return samples;
}

std::vector<float> silence(double seconds)
{
    return std::vector<float>(std::size_t(seconds * 16000), 0.0f);
}

struct LiveRun {
    std::vector<Delivered> delivered;
    std::vector<Delivered> finals() const
    {
        std::vector<Delivered> kept;
        for (const Delivered& d : delivered) {
            if (d.isFinal) kept.push_back(d);
        }
        return kept;
    }
    std::size_t partials() const { return delivered.size() - finals().size(); }
};

// Feeds the pieces in buffers of 0.1 s, as a live input arrives, then ends the input.
LiveRun live(const std::vector<std::vector<float>>& pieces, bool partials)
{
    static const platform::whisper::WhisperVocabulary vocabulary = V::load();
    ScriptedModel model([](int) { return ScriptedWindow{{{V::time(0), V::hello, V::world, V::time(1), V::end}}}; });
    LiveRun run;
    std::int64_t fed = 0;
    LiveUtterances utterances(model, vocabulary, V::english, partials, false,
                              [&](const SpokenSegment& segment, bool isFinal) {
                                  run.delivered.push_back({segment, isFinal, fed});
                              });
    std::vector<float> input;
    for (const std::vector<float>& piece : pieces) input.insert(input.end(), piece.begin(), piece.end());
    for (std::size_t at = 0; at < input.size(); at += 1600) {
        const std::size_t count = std::min<std::size_t>(1600, input.size() - at);
        utterances.feed(std::span<const float>(input).subspan(at, count), std::int64_t(at));
        fed = std::int64_t(at + count);
    }
    utterances.finish();
    return run;
}

TEST(LiveUtterances, APauseClosesAnUtteranceIntoFinalsAtItsPlaceOnTheTimeline)
{
    const LiveRun run = live({silence(1), tone(2), silence(1.5), tone(2.5), silence(0.2)}, true);
    const std::vector<Delivered> finals = run.finals();
    ASSERT_EQ(finals.size(), 2u);
    // Each utterance starts a lead-in of 0.3 s before its voice; the model's segment is its first second.
    EXPECT_NEAR(finals[0].segment.start, 0.7, 0.011);
    EXPECT_NEAR(finals[0].segment.end, 1.7, 0.011);
    EXPECT_NEAR(finals[1].segment.start, 4.2, 0.011);
    EXPECT_EQ(finals[0].segment.text, " hello world");
    // The first was final once its pause was long enough, long before the input ended.
    EXPECT_LE(finals[0].fedBefore, std::int64_t(3.7 * 16000));
    // Partials came while each utterance grew, each once a second.
    EXPECT_GE(run.partials(), 2u);
    for (const Delivered& d : run.delivered) {
        if (!d.isFinal) {
            EXPECT_EQ(d.segment.text, " hello world");
        }
    }
}

TEST(LiveUtterances, PartialsOnlyForThoseWhoReadThemAndNothingForSilence)
{
    EXPECT_EQ(live({tone(3), silence(1)}, false).partials(), 0u);
    EXPECT_TRUE(live({silence(20)}, true).delivered.empty());
}

TEST(LiveUtterances, AnEndlessVoiceIsCutIntoUtterancesThatFitAWindowAndAHumIsNone)
{
    const LiveRun run = live({tone(70, 0.3f, true)}, false);
    // Utterances of at most 28 s: three, the last closed by the end of the input.
    const std::vector<Delivered> finals = run.finals();
    ASSERT_EQ(finals.size(), 3u);
    EXPECT_NEAR(finals[1].segment.start, 28, 0.02);
    EXPECT_NEAR(finals[2].segment.start, 56, 0.02);
    // A steady hum becomes the room's noise within seconds: one short utterance at its onset.
    EXPECT_LE(live({tone(70)}, false).finals().size(), 1u);
}

TEST(VoiceActivity, AVoiceStandsAboveTheRoomsNoise)
{
    struct Case {
        const char* what;
        float background;
        float voice;
        bool heard;
    };
    const std::vector<Case> cases = {
        {"a voice in a quiet room", 0.001f, 0.1f, true},
        {"a voice in a noisy room", 0.05f, 0.3f, true},
        {"the noisy room alone", 0.05f, 0.05f, false},
        {"a whisper below -50 dBFS", 0.0f, 0.002f, false},
    };
    for (const Case& c : cases) {
        platform::whisper::VoiceActivity activity;
        const std::vector<float> room = tone(3, c.background);
        bool heardRoom = false;
        for (std::size_t at = 0; at + 160 <= room.size(); at += 160) {
            heardRoom = activity.isVoice(std::span<const float>(room).subspan(at, 160));
        }
        EXPECT_FALSE(heardRoom) << c.what << ": the room's own sound, once learnt";
        const std::vector<float> voice = tone(0.01, c.voice);
        EXPECT_EQ(activity.isVoice(voice), c.heard) << c.what;
    }
}

}  // namespace
}  // namespace ostrel::testing
