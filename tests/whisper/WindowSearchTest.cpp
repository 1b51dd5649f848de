/*
 * Runs the window search against a scripted decoder and checks both the result and the exact
 * tokens fed to the model. Each test builds a script, passes it through search(), then compares
 * the returned window with the script's text and, where the prompt or start sequence matters, the
 * fed tokens. A script lists one text per decoding attempt, so its order decides what a retry
 * reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/whisper/WindowSearch.hpp"
#include "whisper/ScriptedDecoder.hpp"

namespace ostrel::testing {
namespace {

using V = SyntheticVocabulary;
using platform::whisper::DecodedWindow;

struct Searched {
    DecodedWindow window;
    std::vector<int> fed;
};

// An empty prompt leaves out the previous token as well, so the fed tokens then begin directly
// with the start token.
Searched search(const ScriptedWindow& script, const std::vector<int>& prompt = {})
{
    // Static, so the vocabulary is loaded once and shared by every test.
    static const platform::whisper::WhisperVocabulary vocabulary = V::load();
    Searched searched;
    // The state records into searched.fed while the search runs, so searched has to be declared
    // first and outlive it.
    ScriptedState state(script, searched.fed);
    // 448 is the context length; half of it, 224, is the room for the previous token plus 223
    // prompt tokens.
    searched.window = platform::whisper::searchWindow(state, prompt, V::english, vocabulary, 448);
    return searched;
}

const std::vector<int> spoken = {V::time(0), V::hello, V::world, V::period, V::time(1.5), V::end};
// The same few tokens over and over compress far better than speech does.
std::vector<int> repeating()
{
    std::vector<int> tokens{V::time(0)};
    // Sixty pairs put 120 alternating tokens between the two timestamps, enough to push the
    // compression ratio over the 2.4 limit.
    for (int index = 0; index < 60; ++index) tokens.insert(tokens.end(), {V::the, V::a});
    tokens.insert(tokens.end(), {V::time(20), V::end});
    return tokens;
}

TEST(WindowSearch, GreedyWritesWhatTheModelIsSureOf)
{
    const Searched searched = search({{spoken}});
    // The timestamps stay in the result; only the end token is dropped.
    EXPECT_EQ(searched.window.tokens, std::vector<int>(spoken.begin(), spoken.end() - 1));
    EXPECT_EQ(searched.window.temperature, 0);
    EXPECT_GT(searched.window.averageLogProbability, -0.01);
    EXPECT_FALSE(searched.window.silent);
    // The start sequence: no prompt, the language, the task; then each token chosen but the end.
    const std::vector<int> expectedFed = {V::start, V::english, V::transcribe, V::time(0), V::hello, V::world,
                                          V::period, V::time(1.5)};
    EXPECT_EQ(searched.fed, expectedFed);
}

TEST(WindowSearch, PromptLeadsWithThePreviousTokenAndKeepsOnlyItsLatestHalfContext)
{
    std::vector<int> prompt;
    for (int index = 0; index < 300; ++index) prompt.push_back(index % 2 ? V::hello : V::world);
    // The rest alternates between two tokens, so a shift by two would go unnoticed; this unique
    // last token pins the exact position.
    prompt.back() = V::again;
    const Searched searched = search({{spoken}}, prompt);
    // The 3 are start, language and task. Asserting the size first keeps the indexing below in
    // range.
    ASSERT_GT(searched.fed.size(), 224u + 3);
    EXPECT_EQ(searched.fed[0], V::previous);
    // 223 prompt tokens, its last ones, then the start sequence.
    EXPECT_EQ(searched.fed[1], prompt[300 - 223]);
    EXPECT_EQ(searched.fed[223], V::again);
    EXPECT_EQ(searched.fed[224], V::start);
}

TEST(WindowSearch, FallsBackToAWarmerTemperatureWhenTheTextRepeats)
{
    // With no prompt to drop, the second text is read by the first warmer attempt, at 0.2.
    const Searched searched = search({{repeating(), spoken}});
    EXPECT_DOUBLE_EQ(searched.window.temperature, 0.2);
    EXPECT_EQ(searched.window.tokens, std::vector<int>(spoken.begin(), spoken.end() - 1));
    EXPECT_LT(searched.window.compressionRatio, 2.4);
}

TEST(WindowSearch, TextRepeatingUnderAPromptIsReadGreedilyWithoutItBeforeSampling)
{
    // Under the prompt the greedy text repeats; without it the same window reads as speech.
    const std::vector<int> prompt = {V::time(0), V::the, V::a, V::time(2)};
    // The same script as in the fallback test, but here the second text goes to the retry without
    // the prompt, so the temperature stays 0.
    const Searched searched = search({{repeating(), spoken}}, prompt);
    EXPECT_EQ(searched.window.temperature, 0);
    EXPECT_EQ(searched.window.tokens, std::vector<int>(spoken.begin(), spoken.end() - 1));
    // Two start sequences, the prompted one first, and only it with the prompt.
    EXPECT_EQ(std::count(searched.fed.begin(), searched.fed.end(), V::start), 2);
    EXPECT_EQ(searched.fed.front(), V::previous);
    EXPECT_EQ(std::count(searched.fed.begin(), searched.fed.end(), V::previous), 1);
}

TEST(WindowSearch, DoubtfulTextTriesEveryTemperature)
{
    ScriptedWindow doubtful{{spoken}};
    // At 0 the scripted token is no longer favoured, so its average log probability falls below -1
    // at every temperature and the search runs on to the last, 1.0.
    doubtful.confidence = 0;
    const Searched searched = search(doubtful);
    EXPECT_DOUBLE_EQ(searched.window.temperature, 1.0);
    EXPECT_LT(searched.window.averageLogProbability, -1);
    EXPECT_FALSE(searched.window.silent);
}

TEST(WindowSearch, NobodySpeaksWhenTheModelSaysSoAndDoubtsItsText)
{
    struct Case {
        const char* what;
        float confidence;
        float noSpeech;
        bool silent;
    };
    // A no-speech logit of 25 is a probability near 1 beside a favoured first token at 20 or 0.
    const std::vector<Case> cases = {
        {"no speech and doubtful text", 0, 25, true},
        {"no speech but sure text", 20, 25, false},
        {"speech and doubtful text", 0, 0, false},
    };
    // Silence needs both signs at once, so each of the other two cases removes one of them.
    for (const Case& c : cases) {
        ScriptedWindow script{{spoken}};
        script.confidence = c.confidence;
        script.noSpeech = c.noSpeech;
        const Searched searched = search(script);
        EXPECT_EQ(searched.window.silent, c.silent) << c.what;
        // Silence ends the search: no warmer attempt.
        if (c.silent) {
            EXPECT_EQ(searched.window.temperature, 0) << c.what;
        }
    }
}

TEST(WindowSearch, CompressionRatioSeparatesRepetitionFromSpeech)
{
    EXPECT_GT(platform::whisper::compressionRatio(std::string(200, 'a')), 2.4);
    EXPECT_LT(platform::whisper::compressionRatio(" Mr. John Dashwood had then leisure to consider how much there might"
                                                  " be prudently in his power to do for them."),
              2.4);
    // Empty text gives exactly 0, which is below the limit and so does not count as repetition.
    EXPECT_EQ(platform::whisper::compressionRatio(""), 0);
}

}  // namespace
}  // namespace ostrel::testing
