/*
 * Runs a table of UTF-8 strings through trimmingWhitespaceAndNewlines and checks that blanks,
 * ASCII and Unicode, go from both ends while everything else survives byte for byte.
 */
#include <gtest/gtest.h>

#include "transcription/TextTrimming.hpp"

namespace ostrel {
namespace {

TEST(TrimmingWhitespaceAndNewlines, RemovesUnicodeBlanksAtBothEndsOnly)
{
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // U+200B stays because Unicode does not class it as white space. Truncated sequences at the
    // ends shield the spaces inside them. C0 A0 would decode to 0x20, but overlong forms are
    // invalid UTF-8.
    const Case cases[] = {
        {"ascii blanks", " \t\r\n\v\fword \n", "word"},
        {"inner text untouched", "  two  words\nhere ", "two  words\nhere"},
        {"no-break and ideographic spaces", "\u00A0\u3000word\u2009\u202F", "word"},
        {"line and paragraph separators, next line", "\u2028\u0085word\u2029", "word"},
        {"only blanks", " \u00A0\n\u2028 ", ""},
        {"empty", "", ""},
        {"non-blank non-ascii kept", "\u00E9t\u00E9\u200B", "\u00E9t\u00E9\u200B"},
        {"malformed bytes kept", "\xC2 word \xE2\x80", "\xC2 word \xE2\x80"},
        {"overlong space is no space", "\xC0\xA0word", "\xC0\xA0word"},
    };
    for (const Case& test : cases) {
        // EXPECT_EQ does not stop the loop, so the trace tells which case failed.
        SCOPED_TRACE(test.name);
        EXPECT_EQ(trimmingWhitespaceAndNewlines(test.text), test.expected);
    }
}

}  // namespace
}  // namespace ostrel
