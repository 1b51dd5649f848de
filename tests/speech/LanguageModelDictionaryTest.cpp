/*
 * Checks that a pronunciation dictionary can be cut down to the words of a language model without
 * changing what the decoder hears. The first tests use small handwritten dictionaries to pin down
 * how an entry is reduced to its base word, which lines survive a cut, when no cut is made, and
 * who keeps the result readable. The last one cuts the installed model's dictionary and compares
 * two decoders on real speech.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SpeechFixtures.hpp"
#include "platform/linux/speech/LanguageModelDictionary.hpp"
#include "platform/linux/speech/PocketsphinxModel.hpp"
#include "platform/linux/speech/modelcheck/PocketsphinxModelCheck.hpp"
#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"
#include "support/Librivox.hpp"
#include "support/ScratchFolder.hpp"

namespace ostrel::testing {
namespace {

using platform::LanguageModelDictionary;

// Reads through stream buffer iterators, so spaces, tabs and newlines come back unchanged. A file
// that cannot be opened gives an empty string.
std::string contentsOf(const std::string& path)
{
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(DictionaryBaseWord, FollowsTheEngineReadingOfAlternatePronunciations)
{
    // A suffix counts only if the entry ends in ")" and something stands before its "(". So
    // "w(1)(2)" loses just the last pair, "a(b)c" ends in a letter and stays, and "(paren)" stays
    // because nothing would be left.
    const struct {
        const char* entry;
        const char* base;
    } cases[] = {
        {"read", "read"},          {"read(2)", "read"},     {"read(a)", "read"},     {"w(1)(2)", "w(1)"},
        {"x()", "x"},              {"(paren)", "(paren)"},  {"a(b)c", "a(b)c"},      {")", ")"},
        {"", ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.entry);
        EXPECT_EQ(platform::dictionaryBaseWord(entry.entry), entry.base);
    }
}

TEST(LanguageModelDictionaryCut, KeepsTheEntriesOfTheModelWordsInTheirOrder)
{
    ScratchFolder folder;
    const std::string path = folder.path("words.dict");
    std::ofstream(path) << "zebra Z IY B R AH\nread R IY D\nunknown AH N\n\nread(2) R EH D\naardvark AA R D\n"
                           "young(2)\tY AH NG G\nyoung Y AH NG\n";
    // The words are listed in another order than in the file, so the expected text shows that the
    // file's order wins.
    const std::optional<LanguageModelDictionary> cut = LanguageModelDictionary::cut(path, {"young", "read", "zebra"});
    ASSERT_TRUE(cut.has_value());
    // "read(2)" and "young(2)" survive through their base words, the latter even ahead of "young"
    // and with its tab intact. The blank line and the two unlisted words are gone.
    EXPECT_EQ(contentsOf(cut->path()), "zebra Z IY B R AH\nread R IY D\nread(2) R EH D\nyoung(2)\tY AH NG G\nyoung Y AH NG\n");
    // Sealed: what the decoders read stays as it was cut.
    const int writer = open(cut->path().c_str(), O_WRONLY);
    // Refusing the open or refusing the write both pass. The test for a negative descriptor comes
    // first so that write is not called without a file.
    EXPECT_TRUE(writer < 0 || write(writer, "x", 1) < 0);
    if (writer >= 0) close(writer);

    // Nothing to gain, or nothing to cut by: the full dictionary serves.
    EXPECT_FALSE(LanguageModelDictionary::cut(path, {"zebra", "read", "unknown", "aardvark", "young"}).has_value());
    EXPECT_FALSE(LanguageModelDictionary::cut(path, {}).has_value());
    EXPECT_FALSE(LanguageModelDictionary::cut(folder.path("missing.dict"), {"read"}).has_value());
}

TEST(LanguageModelDictionaryCut, StaysReadableWithTheOwnerItIsMovedTo)
{
    ScratchFolder folder;
    const std::string path = folder.path("words.dict");
    std::ofstream(path) << "read R IY D\nunknown AH N\n";
    std::optional<LanguageModelDictionary> cut = LanguageModelDictionary::cut(path, {"read"});
    ASSERT_TRUE(cut.has_value());
    LanguageModelDictionary moved = std::move(*cut);
    // Destroys the moved-from object. If it still owned what the path refers to, the read below
    // would fail.
    cut.reset();
    EXPECT_EQ(contentsOf(moved.path()), "read R IY D\n");
}

class CutDictionary : public SilentTest {};

TEST_F(CutDictionary, DecodesSpeechWordForWordAsTheFullDictionary)
{
    const std::optional<platform::PocketsphinxModelFiles> files =
        platform::modelFilesIn(platform::PocketsphinxSpeechRecognition::defaultModelRoot);
    ASSERT_TRUE(files.has_value());
    const platform::PocketsphinxModelCheck check = platform::checkPocketsphinxModel(*files);
    ASSERT_TRUE(check.isSound());
    const std::optional<LanguageModelDictionary> cut = LanguageModelDictionary::cut(files->dictionary, check.languageModelWords);
    ASSERT_TRUE(cut.has_value());
    platform::PocketsphinxModelFiles cutFiles = *files;
    // The dictionary is the single difference between the two sets of files, so a difference in
    // the words must come from the cut. The path belongs to cut, which therefore lives until the
    // test ends.
    cutFiles.dictionary = cut->path();
    const std::unique_ptr<platform::PocketsphinxDecoder> full = platform::PocketsphinxDecoder::load(*files);
    const std::unique_ptr<platform::PocketsphinxDecoder> trimmed = platform::PocketsphinxDecoder::load(cutFiles);
    ASSERT_TRUE(full && trimmed);
    // Two clips: decoding the five twice over takes most of a minute on a busy machine.
    const std::vector<std::string> clips = librivoxClips();
    for (const std::string& clip : {clips.at(0), clips.at(1)}) {
        SCOPED_TRACE(clip);
        const std::vector<std::int16_t> samples = samplesOf(librivoxPath(clip));
        ASSERT_FALSE(samples.empty());
        const std::string expected = decodedWords(*full, samples);
        // Without this, two decoders that both heard nothing would count as equal.
        EXPECT_NE(expected, "");
        EXPECT_EQ(decodedWords(*trimmed, samples), expected);
    }
}

}  // namespace
}  // namespace ostrel::testing
