/*
 * Checks which tokens applyTokenRules leaves open after a given run of sampled tokens. A helper
 * applies the rules to a full row of logits and sums up what is left as a short string, which the
 * tests compare with the expected one. One test covers the order of timestamps, the other the
 * weighing of timestamps against text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/linux/whisper/TokenRules.hpp"
#include "whisper/ScriptedDecoder.hpp"

namespace ostrel::testing {
namespace {

using V = SyntheticVocabulary;

// Which kinds of token the rules leave open after `sampled`, as "text end times[a..b]".
std::string allowedAfter(const std::vector<int>& sampled, std::vector<float> logits = {})
{
    static const platform::whisper::WhisperVocabulary vocabulary = V::load();
    if (logits.empty()) {
        // Text and the end far likelier than any time, so that only the rules on order close them.
        logits.assign(V::size, 0.0f);
        // The fill covers ids 0 to 10, text and end. One such token weighs e^10, about 22026,
        // against 1501 for all the timestamps together, so the likelihood rule stays out of the
        // way.
        std::fill(logits.begin(), logits.begin() + V::end + 1, 10.0f);
    }
    platform::whisper::applyTokenRules(logits, sampled, vocabulary);
    // A closed token is one whose logit the rules set to minus infinity.
    const auto open = [&](int token) { return !std::isinf(logits[std::size_t(token)]); };
    std::string answer;
    bool allText = true;
    bool anyText = false;
    for (int token = 0; token < V::end; ++token) {
        // These two have rules of their own and are reported separately below; counted here, they
        // would turn "text" into "some-text".
        if (token == V::bang || token == V::blank) continue;
        allText = allText && open(token);
        anyText = anyText || open(token);
    }
    if (anyText) answer += allText ? "text " : "some-text ";
    if (open(V::blank)) answer += "blank ";
    if (open(V::bang)) answer += "suppressed ";
    if (open(V::end)) answer += "end ";
    for (int token = V::start; token < V::time0; ++token) {
        // Added once per open token, so several open specials repeat the word.
        if (open(token)) answer += "special ";
    }
    // Only the lowest and highest open steps are kept; a gap between them would not show in the
    // answer.
    int first = -1, last = -1;
    for (int token = V::time0; token < V::size; ++token) {
        if (!open(token)) continue;
        if (first < 0) first = token - V::time0;
        last = token - V::time0;
    }
    if (first >= 0) answer += "times[" + std::to_string(first) + ".." + std::to_string(last) + "]";
    while (!answer.empty() && answer.back() == ' ') answer.pop_back();
    return answer;
}

TEST(TokenRules, TimestampsComeInPairsNeverGoBackAndOpenEarly)
{
    struct Case {
        const char* what;
        std::vector<int> sampled;
        const char* allowed;
    };
    // Times are steps of 20 ms: 50 is one second and 1500 is thirty. After text, a segment opened
    // at 5 may close from 6 on, so it cannot be empty, whereas after a close at 9 the next segment
    // may open at 9 itself. " " is closed only while nothing has been sampled.
    const std::vector<Case> cases = {
        {"a window opens with a timestamp within its first second", {}, "times[0..50]"},
        {"an opening timestamp is followed by text", {V::time0 + 5}, "text blank end"},
        {"text may go on, end, or close at a later time", {V::time0 + 5, V::hello}, "text blank end times[6..1500]"},
        {"a closing timestamp is followed by another or the end", {V::time0 + 5, V::hello, V::time0 + 9},
         "end times[9..1500]"},
        {"a complete pair is followed by text", {V::time0 + 5, V::hello, V::time0 + 9, V::time0 + 9},
         "text blank end"},
        {"after a pair, times before its end stay closed", {V::time0 + 5, V::hello, V::time0 + 9, V::time0 + 9, V::world},
         "text blank end times[10..1500]"},
    };
    for (const Case& c : cases) EXPECT_EQ(allowedAfter(c.sampled), c.allowed) << c.what;
}

TEST(TokenRules, TimestampsWinWhenTogetherMoreLikelyThanTheBestText)
{
    // 1500 open timestamps at logit 0 outweigh the best text token at 7 (e^7 ~ 1097) but not at 8
    // (~2981); the end counts as text.
    std::vector<float> logits(V::size, 0.0f);
    // Passing logits of its own skips the helper's default row, whose text would outweigh the
    // times.
    logits[V::hello] = 7;
    // When the times win, all text closes together, " " and the end included.
    EXPECT_EQ(allowedAfter({V::time0, V::hello}, logits), "times[1..1500]");
    logits[V::hello] = 8;
    EXPECT_EQ(allowedAfter({V::time0, V::hello}, logits), "text blank end times[1..1500]");
}

}  // namespace
}  // namespace ostrel::testing
