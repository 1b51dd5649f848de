/*
 * Tests one pronunciation dictionary lent to several decoders of the engine. Decoders that share
 * it must hear the same words as decoders working alone, and must keep it alive once the test has
 * dropped its own pointer. The remaining tests cover refusal: lendTo() answers false for a decoder
 * or record it does not fit, and readDictionary() gives null for a file that cannot be read.
 */
#include <gtest/gtest.h>

#include <err.h>
#include <pocketsphinx.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SpeechFixtures.hpp"
#include "platform/linux/speech/PocketsphinxModel.hpp"
#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"
#include "platform/linux/speech/SharedDictionary.hpp"
#include "support/Librivox.hpp"

namespace ostrel::testing {
namespace {

using platform::PocketsphinxDecoder;

class SharedDictionary : public SilentTest {
protected:
    // Made anew for each test, so a test may change a path in it without touching the others. The
    // dereference relies on the default model being installed.
    platform::PocketsphinxModelFiles files =
        *platform::modelFilesIn(platform::PocketsphinxSpeechRecognition::defaultModelRoot);
};

TEST_F(SharedDictionary, DecodersSharingItInParallelHearWhatADecoderBuildingItsOwnHears)
{
    const std::shared_ptr<const platform::SharedDictionary> dictionary = PocketsphinxDecoder::readDictionary(files);
    ASSERT_NE(dictionary, nullptr);
    // Heard before any sharing starts, as the yardstick for both rounds below.
    const TwoClipsHeardAlone clips = twoClipsHeardAlone(files);
    // The search is built over the lent dictionary both from a shared language model and from the
    // model's file.
    const std::shared_ptr<const platform::SharedLanguageModel> languageModels[] = {
        PocketsphinxDecoder::readLanguageModel(files), nullptr};
    // A null here would quietly turn the first round into a repeat of the second, which passes
    // null on purpose.
    ASSERT_NE(languageModels[0], nullptr);
    for (const auto& languageModel : languageModels) {
        SCOPED_TRACE(languageModel ? "shared language model" : "language model of its own");
        // Both are given the same dictionary pointer and exist at once, so the parallel run really
        // has two users of one dictionary.
        const std::unique_ptr<PocketsphinxDecoder> decoders[2] = {
            PocketsphinxDecoder::load(files, languageModel, dictionary),
            PocketsphinxDecoder::load(files, languageModel, dictionary)};
        ASSERT_TRUE(decoders[0] && decoders[1]);
        expectParallelDecodersHearAsAlone(*decoders[0], *decoders[1], clips);
    }
}

TEST_F(SharedDictionary, ADecoderKeepsItAfterItsReaderHasLetGo)
{
    std::shared_ptr<const platform::SharedDictionary> dictionary = PocketsphinxDecoder::readDictionary(files);
    ASSERT_NE(dictionary, nullptr);
    std::unique_ptr<PocketsphinxDecoder> decoder =
        PocketsphinxDecoder::load(files, PocketsphinxDecoder::readLanguageModel(files), dictionary);
    ASSERT_NE(decoder, nullptr);
    // Lets go of the only pointer the test holds. From here the dictionary lives only if the
    // decoder holds it too, and decoding below would otherwise read freed memory.
    dictionary.reset();
    EXPECT_NE(decodedWords(*decoder, samplesOf(librivoxPath(librivoxClips().at(0)))), "");
}

TEST_F(SharedDictionary, IsNotLentToADecoderReadingADictionaryOfItsOwn)
{
    const std::shared_ptr<const platform::SharedDictionary> dictionary = PocketsphinxDecoder::readDictionary(files);
    ASSERT_NE(dictionary, nullptr);
    err_set_logfp(nullptr);
    // Built with the engine's own calls, so ps_init reads the dictionary from the file and nothing
    // is lent. The argument list ends at the null pointer.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acousticModel.c_str(), "-dict",
                                   files.dictionary.c_str(), nullptr);
    ASSERT_NE(config, nullptr);
    ps_decoder_t* decoder = ps_init(config);
    // The decoder holds its own reference to the configuration, so this one can go at once, before
    // an assertion could leave the test.
    cmd_ln_free_r(config);
    ASSERT_NE(decoder, nullptr);
    EXPECT_FALSE(dictionary->lendTo(decoder));
    // After the refusal the decoder must still answer from its own dictionary. The string belongs
    // to the caller and is released with free.
    char* pronunciation = ps_lookup_word(decoder, "hello");
    EXPECT_NE(pronunciation, nullptr);
    std::free(pronunciation);
    ps_free(decoder);
}

// Another release's smaller decoder record is refused before a field beyond its end is read (the
// sanitizer builds report any such read).
TEST_F(SharedDictionary, IsNotLentToARecordSmallerThanTheLayoutItReads)
{
    const std::shared_ptr<const platform::SharedDictionary> dictionary = PocketsphinxDecoder::readDictionary(files);
    ASSERT_NE(dictionary, nullptr);
    // A heap block of exactly 16 zeroed bytes, so a read at offset 0x10 or later falls outside it.
    // It goes back through free and not ps_free, for it is no real decoder.
    const std::unique_ptr<void, decltype(&std::free)> record(std::calloc(1, 0x10), &std::free);
    ASSERT_NE(record, nullptr);
    // What a decoder's record starts with: no configuration yet, and its one reference.
    const int one = 1;
    std::memcpy(static_cast<char*>(record.get()) + 0x08, &one, sizeof one);
    EXPECT_FALSE(dictionary->lendTo(static_cast<ps_decoder_t*>(record.get())));
}

TEST_F(SharedDictionary, IsNotMadeFromAFileTheEngineCannotRead)
{
    // Only the dictionary path is changed, so the null pointer can be put down to that file alone.
    files.dictionary = "/nonexistent/en-us.dict";
    EXPECT_EQ(PocketsphinxDecoder::readDictionary(files), nullptr);
}

}  // namespace
}  // namespace ostrel::testing
