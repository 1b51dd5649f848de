/*
 * Checks the vocabulary loader against a real tiny Whisper model: the special token ids, the
 * mapping from tokens to bytes, and the refusal of damaged files. The model's folder comes from an
 * environment variable, and the refusal test works on copies, so the download itself is never
 * altered.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/whisper/WhisperVocabulary.hpp"
#include "support/ScratchFolder.hpp"

namespace ostrel::testing {
namespace {

using platform::whisper::WhisperVocabulary;

// The tiny model's folder; a test that needs it fails without it.
std::string tinyModel()
{
    const char* folder = std::getenv("OSTREL_TEST_WHISPER_TINY");
    if (!folder || !*folder) ADD_FAILURE() << "OSTREL_TEST_WHISPER_TINY names no model folder";
    // ADD_FAILURE lets the function go on, and building a std::string from a null pointer is
    // undefined, so an unset variable gives an empty path.
    return folder ? folder : "";
}

TEST(WhisperVocabulary, ReadsTheSpecialTokensFromTheModelFiles)
{
    const std::optional<WhisperVocabulary> vocabulary = WhisperVocabulary::load(tinyModel());
    // The fatal form matters: it leaves the test before an empty optional is dereferenced below.
    ASSERT_TRUE(vocabulary);
    EXPECT_EQ(vocabulary->endOfText, 50257);
    EXPECT_EQ(vocabulary->startOfTranscript, 50258);
    EXPECT_EQ(vocabulary->transcribe, 50359);
    EXPECT_EQ(vocabulary->startOfPrevious, 50361);
    EXPECT_EQ(vocabulary->noSpeech, 50362);
    EXPECT_EQ(vocabulary->noTimestamps, 50363);
    EXPECT_EQ(vocabulary->timestampBegin, 50364);
    EXPECT_EQ(vocabulary->languageToken("en"), 50259);
    EXPECT_EQ(vocabulary->languageToken("de"), 50261);
    EXPECT_FALSE(vocabulary->languageToken("xx"));
    EXPECT_EQ(vocabulary->alignmentHeads.size(), 6u);
    // Never sampled: every task and language token; " " and the end not first.
    const std::set<int> suppressed(vocabulary->suppressed.begin(), vocabulary->suppressed.end());
    for (const int token : {50258, 50259, 50359, 50361, 50362, 50363}) EXPECT_TRUE(suppressed.count(token)) << token;
    EXPECT_FALSE(suppressed.count(50257));
    // The first timestamp has to stay open, since a window's transcript opens with one.
    EXPECT_FALSE(suppressed.count(50364));
    // 220 is the token for " " and 50257 the end.
    EXPECT_EQ(vocabulary->suppressedAtBegin, (std::vector<int>{220, 50257}));
}

TEST(WhisperVocabulary, DecodesEveryByteAndMultiByteText)
{
    const std::optional<WhisperVocabulary> vocabulary = WhisperVocabulary::load(tinyModel());
    ASSERT_TRUE(vocabulary);
    // The first 256 tokens are the 256 bytes, each once: the printable ones first, in order.
    std::set<unsigned char> bytes;
    for (int token = 0; token < 256; ++token) {
        const std::string& text = vocabulary->bytesOf(token);
        ASSERT_EQ(text.size(), 1u) << token;
        bytes.insert(static_cast<unsigned char>(text[0]));
    }
    // 256 one-byte tokens with 256 different values means that no byte is missing or doubled.
    EXPECT_EQ(bytes.size(), 256u);
    // Printable bytes start at "!", 33, and fill ids 0 to 187. The other bytes follow in order, so
    // byte 0 is 188 and the space, byte 32, is 188 + 32 = 220.
    EXPECT_EQ(vocabulary->bytesOf(0), "!");
    // Built by length, because a "\0" literal would be read as an empty string.
    EXPECT_EQ(vocabulary->bytesOf(188), std::string(1, '\0'));
    EXPECT_EQ(vocabulary->bytesOf(220), " ");
    // "é" is two byte tokens, 0xC3 and 0xA9; specials and times write nothing.
    const std::vector<int> cafe = {66, 64, 69, 127, 102, 50257, 50364};
    // For ASCII the id is the byte less 33, so 66 is byte 99, "c". The last two ids, the end and
    // the first timestamp, add nothing to the text.
    EXPECT_EQ(vocabulary->text(cafe), "caf\xC3\xA9");
}

TEST(WhisperVocabulary, RefusesFilesThatNameNoSpecialTokens)
{
    struct Case {
        const char* what;
        const char* file;
        const char* content;
    };
    // Each case replaces one file and leaves the other two as downloaded, so a refusal can be put
    // down to that file.
    const std::vector<Case> cases = {
        {"an end token after the start token", "generation_config.json", R"({"eos_token_id": 60000})"},
        {"malformed added tokens", "added_tokens.json", R"({"<|0.00|>": )"},
        {"a vocabulary entry outside the byte table", "vocab.json", R"({"\u4e00": 5, "<|endoftext|>": 50257})"},
        {"added tokens without timestamps", "added_tokens.json", R"({"<|startoftranscript|>": 50258})"},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps one case's damage out of the next.
        const ScratchFolder folder;
        for (const char* name : {"vocab.json", "added_tokens.json", "generation_config.json"}) {
            // Throws when the source is absent, so a missing model fails the test here instead of
            // passing as a refusal.
            std::filesystem::copy_file(tinyModel() + "/" + name, folder.path(name));
        }
        // Truncation drops the copied content, so the case's text is the whole file.
        std::ofstream(folder.path(c.file), std::ios::trunc) << c.content;
        EXPECT_FALSE(WhisperVocabulary::load(folder.path().string())) << c.what;
    }
}

}  // namespace
}  // namespace ostrel::testing
