/*
 * Checks how groupWords merges tokens and their times into words, with the window's offset of 10 s
 * added to each time.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/whisper/SpokenText.hpp"
#include "whisper/ScriptedDecoder.hpp"

namespace ostrel::testing {
namespace {

using V = SyntheticVocabulary;
using platform::whisper::TokenTime;

TEST(SpokenText, TokensJoinIntoTheWordsBetweenSpacesAndAFullStopTakesNoTime)
{
    static const platform::whisper::WhisperVocabulary vocabulary = V::load();
    // " the" " a" "hel" "lo" " world" "." : a word over three tokens, the stop aligned into the pause.
    const std::vector<int> tokens = {V::the, V::a, 7, 8, V::world, V::period};
    const std::vector<TokenTime> times = {{0.0, 0.2}, {0.2, 0.3}, {0.3, 0.4}, {0.4, 0.6}, {0.6, 1.0}, {1.0, 2.5}};
    const std::vector<platform::whisper::SpokenWord> words = platform::whisper::groupWords(vocabulary, tokens, times, 10);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].text, " the");
    EXPECT_EQ(words[1].text, " ahello");
    // The word runs from the start of " a" (0.2) to the end of "lo" (0.6), each plus 10.
    EXPECT_DOUBLE_EQ(words[1].start, 10.2);
    EXPECT_DOUBLE_EQ(words[1].end, 10.6);
    EXPECT_EQ(words[2].text, " world.");
    // The word ends with " world" at 1.0; counting the stop's 2.5 would give 12.5.
    EXPECT_DOUBLE_EQ(words[2].end, 11.0);
}

}  // namespace
}  // namespace ostrel::testing
