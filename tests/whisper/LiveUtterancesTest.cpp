#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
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

// A room's steady noise: a 100 Hz hum at the given level.
std::vector<float> room(double seconds, float level)
{
    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t index = 0; index < samples.size(); ++index) {
        samples[index] = level * float(std::sin(2 * M_PI * 100 * double(index) / 16000));
    }
    return samples;
}

std::vector<float> mixed(std::vector<float> one, const std::vector<float>& other)
{
    for (std::size_t index = 0; index < one.size() && index < other.size(); ++index) one[index] += other[index];
    return one;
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

ScriptedWindow helloWorld(int)
{
    return ScriptedWindow{{{V::time(0), V::hello, V::world, V::time(1), V::end}}};
}

// A model that takes its time over every window, as on a machine too slow for the input.
class SlowModel : public ScriptedModel {
public:
    SlowModel(std::function<ScriptedWindow(int)> script, std::chrono::milliseconds cost)
        : ScriptedModel(std::move(script)), cost_(cost)
    {
    }
    void encode(std::span<const float> window) override
    {
        std::this_thread::sleep_for(cost_);
        ScriptedModel::encode(window);
    }

private:
    std::chrono::milliseconds cost_;
};

// Feeds the pieces to the model in buffers of 0.1 s, as a live input arrives, then ends the input.
LiveRun live(ScriptedModel& model, const std::vector<std::vector<float>>& pieces, bool partials,
             platform::whisper::UtterancePolicy policy = {})
{
    static const platform::whisper::WhisperVocabulary vocabulary = V::load();
    LiveRun run;
    std::int64_t fed = 0;
    LiveUtterances utterances(
        model, vocabulary, V::english, partials, false,
        [&](const SpokenSegment& segment, bool isFinal) { run.delivered.push_back({segment, isFinal, fed}); }, policy);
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

// The same with a model that hears " hello world" in every window.
LiveRun live(const std::vector<std::vector<float>>& pieces, bool partials)
{
    ScriptedModel model(helloWorld);
    return live(model, pieces, partials);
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

TEST(LiveUtterances, FinalsNeverChangeOncePrinted)
{
    const LiveRun run = live({silence(1), tone(2, 0.3f, true), silence(1), tone(3, 0.3f, true), silence(0.8),
                              tone(1.5, 0.3f, true), silence(0.3)},
                             true);
    ASSERT_EQ(run.finals().size(), 3u);
    // Whatever comes after a final, partial or final, starts where it ended: nothing is said
    // again over audio a final already holds.
    double finalEnd = -1;
    for (const Delivered& d : run.delivered) {
        EXPECT_GE(d.segment.start, finalEnd - 1e-9) << d.segment.text << " at " << d.segment.start;
        if (d.isFinal) finalEnd = d.segment.end;
    }
    EXPECT_GE(run.partials(), 3u);
}

TEST(LiveUtterances, ALongSilenceEndsAnUtteranceWhateverTheRoomSounds)
{
    const struct {
        const char* what;
        float room;
    } cases[] = {{"digital silence", 0.0f}, {"a quiet room", 0.002f}, {"a noisy room", 0.05f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LiveRun run =
            live({room(6, c.room), mixed(tone(2, 0.3f, true), room(2, c.room)), room(60, c.room)}, true);
        const std::vector<Delivered> finals = run.finals();
        // A noisy room's onset counts as a voice until its level is learnt, in seconds; the voice is the last.
        ASSERT_GE(finals.size(), 1u);
        EXPECT_LE(finals.size(), 2u);
        EXPECT_NEAR(finals.back().segment.start, 6 - 0.3, 0.06);
        // The pause closed it, not the longest utterance's cut nor the input's end.
        EXPECT_LE(finals.back().fedBefore, std::int64_t((6 + 2 + 1.5) * 16000));
        EXPECT_TRUE(run.delivered.back().isFinal) << "nothing follows in the silence";
    }
}

TEST(LiveUtterances, APartialHoldsOnlyWhatTheAudioSaysAndNeverALoop)
{
    // The decoder goes on past the audio with a segment at 2 s; the voice lasts 1 s.
    ScriptedModel inventing([](int) {
        return ScriptedWindow{{{V::time(0), V::hello, V::time(0.4), V::time(2), V::again, V::time(3), V::end}}};
    });
    const LiveRun invented = live(inventing, {silence(1), tone(1), silence(1)}, true);
    EXPECT_GE(invented.partials(), 1u);
    for (const Delivered& d : invented.delivered) EXPECT_EQ(d.segment.text, " hello") << d.isFinal;

    // Greedy decoding loops on " hello"; the final's fallback at a higher temperature does not.
    ScriptedModel looping([](int) {
        return ScriptedWindow{{{V::time(0), V::hello}, {V::time(0), V::hello, V::world, V::time(1), V::end}}};
    });
    const LiveRun looped = live(looping, {silence(1), tone(2), silence(1)}, true);
    EXPECT_EQ(looped.partials(), 0u);
    ASSERT_EQ(looped.finals().size(), 1u);
    EXPECT_EQ(looped.finals()[0].segment.text, " hello world");
}

// The encoder reads the utterance and a little padding, not a whole window: greedy decoding may go
// on to say it all again at times it never read. That text is cut, not taken for a loop that
// sends the final to sampling, where it reads worse and costs a decoding per temperature.
TEST(LiveUtterances, AFinalEndsAtTheAudioRatherThanRepeatingItBeyond)
{
    ScriptedModel repeating([](int) {
        // The voice lasts 1.8 s of the utterance; the model hears its end at 2 s, then again and again.
        std::vector<int> again;
        for (double at = 0; at < 24; at += 2) {
            for (const int token : {V::time(at), V::hello, V::world, V::time(at + 2)}) again.push_back(token);
        }
        return ScriptedWindow{{again, {V::time(0), V::again, V::time(1), V::end}}};
    });
    const LiveRun run = live(repeating, {silence(1), tone(1.5), silence(1)}, true);
    ASSERT_EQ(run.finals().size(), 1u);
    EXPECT_EQ(run.finals()[0].segment.text, " hello world");
    EXPECT_NEAR(run.finals()[0].segment.start, 0.7, 0.011);
    EXPECT_NEAR(run.finals()[0].segment.end, 2.7, 0.011);
    for (const Delivered& d : run.delivered) EXPECT_EQ(d.segment.text, " hello world") << d.isFinal;
    EXPECT_GE(run.partials(), 1u);
}

// The finals are decoded early in the pause, so that they are ready when it closes the utterance;
// a voice that resumes before then belongs to them too.
TEST(LiveUtterances, FinalsDecodedInAPauseAreSaidAtItsCloseUnlessTheVoiceResumes)
{
    // The model hears " hello world" only in a window of more than 1.5 s of sound.
    ScriptedModel* heard = nullptr;
    ScriptedModel model([&heard](int) {
        const auto sound = std::count_if(heard->lastWindow.begin(), heard->lastWindow.end(), [](float s) { return s != 0; });
        if (sound > 1.5 * 16000) return helloWorld(0);
        return ScriptedWindow{{{V::time(0), V::hello, V::time(1), V::end}}};
    });
    heard = &model;
    const LiveRun resumed = live(model, {silence(1), tone(1), silence(0.45), tone(1), silence(0.8)}, false);
    ASSERT_EQ(resumed.finals().size(), 1u);
    EXPECT_EQ(resumed.finals()[0].segment.text, " hello world");
    // Decoded in the first pause, then again once the second closed the utterance.
    EXPECT_EQ(model.windowStarts.size(), 2u);

    ScriptedModel once(helloWorld);
    const LiveRun closed = live(once, {silence(1), tone(1), silence(1)}, false);
    ASSERT_EQ(closed.finals().size(), 1u);
    // Said once the pause closed the utterance, in the buffer that brought its 0.6th second (the
    // voice ended at 2 s), from the one decoding.
    EXPECT_EQ(closed.finals()[0].fedBefore, std::int64_t(2.5 * 16000));
    EXPECT_EQ(once.windowStarts.size(), 1u);
}

TEST(LiveUtterances, AMachineTooSlowForTheInputStillGivesEveryFinal)
{
    const std::vector<std::vector<float>> input = {silence(0.5), tone(1, 0.3f, true), silence(0.8),
                                                   tone(1, 0.3f, true), silence(0.8), tone(1, 0.3f, true)};
    // Partials as often as every 20 ms of audio; each window costs the slow model 30 ms.
    platform::whisper::UtterancePolicy policy;
    policy.partialStep = 0.02;
    ScriptedModel fast(helloWorld);
    SlowModel slow(helloWorld, std::chrono::milliseconds(30));
    const LiveRun quick = live(fast, input, true, policy);
    const LiveRun slowly = live(slow, input, true, policy);
    const std::vector<Delivered> expected = quick.finals();
    const std::vector<Delivered> finals = slowly.finals();
    ASSERT_EQ(finals.size(), 3u);
    ASSERT_EQ(finals.size(), expected.size());
    for (std::size_t index = 0; index < finals.size(); ++index) {
        EXPECT_EQ(finals[index].segment.text, expected[index].segment.text);
        EXPECT_DOUBLE_EQ(finals[index].segment.start, expected[index].segment.start);
        EXPECT_DOUBLE_EQ(finals[index].segment.end, expected[index].segment.end);
    }
    // The partials thin out so that they never cost more time than the audio lasts: at most one
    // per 30 ms of voice, and one more per utterance.
    const double voiceSeconds = 3 * (0.3 + 1.0 + 0.8);
    EXPECT_LE(double(slowly.partials()), voiceSeconds / 0.03 + 3);
    EXPECT_LT(slowly.partials(), quick.partials());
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
