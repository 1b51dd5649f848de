#include <gtest/gtest.h>

#include <err.h>
#include <pocketsphinx.h>

#include <memory>
#include <string>
#include <thread>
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
    platform::PocketsphinxModelFiles files =
        *platform::modelFilesIn(platform::PocketsphinxSpeechRecognition::defaultModelRoot);
};

TEST_F(SharedDictionary, DecodersSharingItInParallelHearWhatADecoderBuildingItsOwnHears)
{
    const std::shared_ptr<const platform::SharedDictionary> dictionary = PocketsphinxDecoder::readDictionary(files);
    ASSERT_NE(dictionary, nullptr);
    const std::vector<std::string> clips = librivoxClips();
    const std::vector<std::int16_t> first = samplesOf(librivoxPath(clips.at(0)));
    const std::vector<std::int16_t> second = samplesOf(librivoxPath(clips.at(1)));
    std::string expected[2];
    {
        const std::unique_ptr<PocketsphinxDecoder> own = PocketsphinxDecoder::load(files);
        ASSERT_NE(own, nullptr);
        expected[0] = decodedWords(*own, first);
        expected[1] = decodedWords(*own, second);
    }
    ASSERT_NE(expected[0], "");
    // The search is built over the lent dictionary both from a shared language model and from the
    // model's file.
    const std::shared_ptr<const platform::SharedLanguageModel> languageModels[] = {
        PocketsphinxDecoder::readLanguageModel(files), nullptr};
    ASSERT_NE(languageModels[0], nullptr);
    for (const auto& languageModel : languageModels) {
        SCOPED_TRACE(languageModel ? "shared language model" : "language model of its own");
        // Two decoders at once, each on both clips in another order.
        std::unique_ptr<PocketsphinxDecoder> decoders[2] = {PocketsphinxDecoder::load(files, languageModel, dictionary),
                                                            PocketsphinxDecoder::load(files, languageModel, dictionary)};
        ASSERT_TRUE(decoders[0] && decoders[1]);
        std::string heard[2][2];
        std::thread other([&] {
            heard[1][1] = decodedWords(*decoders[1], second);
            heard[1][0] = decodedWords(*decoders[1], first);
        });
        heard[0][0] = decodedWords(*decoders[0], first);
        heard[0][1] = decodedWords(*decoders[0], second);
        other.join();
        for (const auto& byDecoder : heard) {
            EXPECT_EQ(byDecoder[0], expected[0]);
            EXPECT_EQ(byDecoder[1], expected[1]);
        }
    }
}

TEST_F(SharedDictionary, ADecoderKeepsItAfterItsReaderHasLetGo)
{
    std::shared_ptr<const platform::SharedDictionary> dictionary = PocketsphinxDecoder::readDictionary(files);
    ASSERT_NE(dictionary, nullptr);
    std::unique_ptr<PocketsphinxDecoder> decoder =
        PocketsphinxDecoder::load(files, PocketsphinxDecoder::readLanguageModel(files), dictionary);
    ASSERT_NE(decoder, nullptr);
    dictionary.reset();
    EXPECT_NE(decodedWords(*decoder, samplesOf(librivoxPath(librivoxClips().at(0)))), "");
}

TEST_F(SharedDictionary, IsNotLentToADecoderReadingADictionaryOfItsOwn)
{
    const std::shared_ptr<const platform::SharedDictionary> dictionary = PocketsphinxDecoder::readDictionary(files);
    ASSERT_NE(dictionary, nullptr);
    err_set_logfp(nullptr);
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acousticModel.c_str(), "-dict",
                                   files.dictionary.c_str(), nullptr);
    ASSERT_NE(config, nullptr);
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);
    ASSERT_NE(decoder, nullptr);
    EXPECT_FALSE(dictionary->lendTo(decoder));
    char* pronunciation = ps_lookup_word(decoder, "hello");
    EXPECT_NE(pronunciation, nullptr);
    std::free(pronunciation);
    ps_free(decoder);
}

TEST_F(SharedDictionary, IsNotMadeFromAFileTheEngineCannotRead)
{
    files.dictionary = "/nonexistent/en-us.dict";
    EXPECT_EQ(PocketsphinxDecoder::readDictionary(files), nullptr);
}

}  // namespace
}  // namespace ostrel::testing
