/*
 * Checks the JSON lines that are the program's output, from single values up to whole lines
 * written by several threads. encodeLine, jsonString and the number functions return text and are
 * called directly. fail and emit write a line and end the process, so they run inside runJob and
 * are judged by what the child left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "output/Failure.hpp"
#include "output/JsonFormat.hpp"
#include "output/JsonLine.hpp"
#include "support/JobRunner.hpp"

namespace ostrel {
namespace {

using testing::JobOutcome;
using testing::runJob;

TEST(JsonLine, EncodesEachKindInFieldOrderWithoutWhitespace)
{
    EXPECT_EQ(encodeLine({}), "{}\n");
    // A string literal converts to bool more readily than to std::string, so the first field also
    // shows that literals are encoded as text and not as true.
    EXPECT_EQ(encodeLine({{"text", "a\"b"}, {"flag", true}, {"count", -5}}), "{\"text\":\"a\\\"b\",\"flag\":true,\"count\":-5}\n");
    // The smallest 64-bit number has to be computed: the minus sign is applied after the literal
    // is read, and 9223372036854775808 alone does not fit the type.
    EXPECT_EQ(encodeLine({{"off", false}, {"big", std::int64_t{-9223372036854775807 - 1}}, {"zero", 0u}}),
              "{\"off\":false,\"big\":-9223372036854775808,\"zero\":0}\n");
    // Keys are escaped like values and never sorted or deduplicated.
    EXPECT_EQ(encodeLine({{"b\"", 1}, {"a", 2}, {"a", 3}}), "{\"b\\\"\":1,\"a\":2,\"a\":3}\n");
    // Raw text is the caller's responsibility, written even when it is not JSON.
    EXPECT_EQ(encodeLine({{"raw", RawJSON{"[1,{\"x\":null}"}}, {"n", RawJSON{"0.5"}}}),
              "{\"raw\":[1,{\"x\":null},\"n\":0.5}\n");
}

TEST(JsonString, EscapesExactlyTheControlCharactersQuoteAndBackslash)
{
    // Built by length, because a string made from a literal would stop at the zero byte.
    const std::string nul(1, '\0');
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"\t\r\n\x01\x1f\x7f/\xc3\xa9", "\"\\t\\r\\n\\u0001\\u001f\x7f/\xc3\xa9\""},
        {"\b\f" + nul + "\x1b", "\"\\u0008\\u000c\\u0000\\u001b\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x8e\xa4", "\"\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x8e\xa4\""},
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(jsonString(text), json) << text;
}

TEST(JsonString, ReplacesEachMaximalInvalidSubsequenceWithOneReplacementCharacter)
{
    // U+FFFD in UTF-8.
    const std::string fffd = "\xef\xbf\xbd";
    // Bytes that form the start of a valid sequence are replaced together, so e2 82 before x gives
    // one mark. In e0 80 80 the second byte may not follow the first, so each of the three bytes
    // gets its own. The literal "a\xff" "b" is split because b would otherwise be read as another
    // hex digit.
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"a\xff" "b", "a" + fffd + "b"},                 // a byte that never starts a sequence
        {"\x80\xbf", fffd + fffd},                       // stray continuation bytes, one each
        {"\xc0\xaf", fffd + fffd},                       // overlong lead byte
        {"\xe0\x80\x80", fffd + fffd + fffd},            // overlong three-byte form
        {"\xed\xa0\x80", fffd + fffd + fffd},            // an encoded surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\xe2\x82" "x", fffd + "x"},                    // truncated sequence, then valid text
        {"\xf0\x9f\x8e", fffd},                          // truncated at the end of the text
        {"\xe2\x82\xe2\x82\xac", fffd + "\xe2\x82\xac"}, // truncated, then a complete euro sign
    };
    for (const auto& [text, inner] : cases) EXPECT_EQ(jsonString(text), "\"" + inner + "\"") << inner;
}

TEST(JsonNumbers, SecondsHaveTwoDecimalsAndFractionsAtMostThree)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Rounding goes by the stored binary value: 1.005 lies just below the tie and gives 1.00,
    // 2.345 just above and gives 2.35. The exact tie 0.125 goes away from zero. A magnitude of
    // 86400 or more gives a bare 0, but this is judged before rounding, so 86399.995 still prints
    // 86400.00. A negative value that rounds to zero loses its sign.
    const struct {
        double seconds;
        const char* text;
    } seconds[] = {
        {0, "0.00"},         {0.004, "0.00"},     {0.005, "0.01"},         {0.125, "0.13"},
        {1.005, "1.00"},     {2.345, "2.35"},     {12.5, "12.50"},         {59.999, "60.00"},
        {3600, "3600.00"},   {86399.995, "86400.00"}, {86400, "0"},        {-86400, "0"},
        {-1.5, "-1.50"},     {-0.25, "-0.25"},    {-0.004, "0.00"},        {-12.345, "-12.35"},
        {nan, "0"},          {infinity, "0"},     {-infinity, "0"},
    };
    for (const auto& [value, text] : seconds) EXPECT_EQ(jsonSeconds(value), text) << value;

    const float nanFloat = std::numeric_limits<float>::quiet_NaN();
    // Values are limited to the range from 0 to 1, rounded to three decimals and stripped of
    // trailing zeros, so 0.9996 becomes 1. Infinity gives 0 and not 1, so it has to be caught
    // before the range is applied.
    const struct {
        float value;
        const char* text;
    } fractions[] = {
        {0.5f, "0.5"},    {0.25f, "0.25"},  {0.123f, "0.123"}, {0.05f, "0.05"},
        {0.001f, "0.001"}, {0.0004f, "0"},  {0.9994f, "0.999"}, {0.9996f, "1"},
        {1.0f, "1"},      {1.7f, "1"},      {-0.2f, "0"},      {0.0f, "0"},
        {nanFloat, "0"},  {std::numeric_limits<float>::infinity(), "0"},
    };
    for (const auto& [value, text] : fractions) EXPECT_EQ(jsonUnitInterval(value), text) << value;
}

TEST(JsonLine, FailWritesTheErrorLineAndExitsOne)
{
    const JobOutcome outcome = runJob([] { fail(Failure::timedOut, "Transcription took too long."); });
    EXPECT_EQ(outcome.standardOutput, "{\"error\":\"timeout\",\"message\":\"Transcription took too long.\"}\n");
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.standardError, "");
}

TEST(JsonLine, EveryFailureHasItsCode)
{
    // The list is kept by hand: a new Failure value is not checked until it is added here.
    const std::vector<std::pair<Failure, std::string_view>> codes = {
        {Failure::unsupportedOS, "unsupported-os"}, {Failure::unavailable, "unavailable"},
        {Failure::localeUnsupported, "locale-unsupported"}, {Failure::modelNotInstalled, "model-not-installed"},
        {Failure::badAudio, "bad-audio"},           {Failure::timedOut, "timeout"},
        {Failure::permissionDenied, "permission-denied"}, {Failure::failed, "failed"},
        {Failure::badUsage, "bad-usage"},           {Failure::notFound, "not-found"},
    };
    for (const auto& [failure, code] : codes) EXPECT_EQ(rawValue(failure), code);
}

TEST(JsonLine, EmitEndsWithTheGivenStatusWithoutRunningDestructors)
{
    const JobOutcome outcome = runJob([] {
        struct LoudOnExit {
            ~LoudOnExit() { writeLine({{"destructor", true}}); }
        };
        // exit() would destroy a static object and so print the destructor line. Its absence from
        // the output shows that emit ends the process without that step.
        static LoudOnExit loud;
        emit({{"ok", true}}, 0);
    });
    EXPECT_EQ(outcome.standardOutput, "{\"ok\":true}\n");
    EXPECT_EQ(outcome.exitStatus, 0);
}

TEST(JsonLine, LinesFromManyThreadsNeverInterleave)
{
    const JobOutcome outcome = runJob([] {
        std::vector<std::thread> writers;
        for (int writer = 0; writer < 4; ++writer) {
            writers.emplace_back([writer] {
                // Each writer has its own letter and length, from 3000 to 6000 bytes. Linux keeps
                // a single pipe write whole only up to 4096 bytes, so the longer lines could be
                // torn apart if writers were not kept from overlapping.
                const std::string padding(3000 + writer * 1000, static_cast<char>('a' + writer));
                for (int line = 0; line < 200; ++line) writeLine({{"writer", writer}, {"line", line}, {"pad", padding}});
            });
        }
        // emit ends the whole process, so every writer must be finished first, or lines would be
        // lost.
        for (auto& thread : writers) thread.join();
        emit({{"done", true}}, 0);
    });
    const std::vector<std::string> lines = outcome.lines();
    // Four writers with 200 lines each, and the closing line.
    ASSERT_EQ(lines.size(), 801u);
    std::set<std::string> seen;
    for (std::size_t index = 0; index + 1 < lines.size(); ++index) {
        const std::string& line = lines[index];
        // The opening {"writer": takes up positions 0 to 9, so the digit is at 10.
        const char writer = line[10];
        ASSERT_EQ(line.rfind("{\"writer\":", 0), 0u);
        const std::string padding(3000 + (writer - '0') * 1000, static_cast<char>('a' + (writer - '0')));
        ASSERT_TRUE(line.ends_with(",\"pad\":\"" + padding + "\"}")) << index;
        // What remains, such as {"writer":2,"line":17, is different for every line written. 800
        // distinct entries therefore mean that none was lost or doubled.
        seen.insert(line.substr(0, line.find(",\"pad\"")));
    }
    EXPECT_EQ(seen.size(), 800u);
    EXPECT_EQ(lines.back(), "{\"done\":true}");
}

}  // namespace
}  // namespace ostrel
