/*
 * Tests one language model lent to several decoders. As with any shared data, the decoders must
 * hear what they hear alone and must keep the model alive after its reader has let go. Lending the
 * word map takes a Copy made from the shared model and a set built over that copy; lendWordMapTo()
 * refuses a set that reads its own model, a null set and a record that is too small. A file that
 * cannot be read gives no shared model at all.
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
#include "platform/linux/speech/SharedLanguageModel.hpp"
#include "support/Librivox.hpp"

namespace ostrel::testing {
namespace {

using platform::PocketsphinxDecoder;

class SharedLanguageModel : public SilentTest {
protected:
    // Each test gets its own value, which the last test relies on when it puts in a path that does
    // not exist.
    platform::PocketsphinxModelFiles files =
        *platform::modelFilesIn(platform::PocketsphinxSpeechRecognition::defaultModelRoot);
};

TEST_F(SharedLanguageModel, DecodersSharingItInParallelHearWhatADecoderReadingItsOwnHears)
{
    const std::shared_ptr<const platform::SharedLanguageModel> shared = PocketsphinxDecoder::readLanguageModel(files);
    ASSERT_NE(shared, nullptr);
    // What each clip yields without sharing; the two decoders below are held against it.
    const TwoClipsHeardAlone clips = twoClipsHeardAlone(files);
    // No dictionary is passed, so the language model is the only thing the two are given in
    // common.
    const std::unique_ptr<PocketsphinxDecoder> decoders[2] = {PocketsphinxDecoder::load(files, shared),
                                                              PocketsphinxDecoder::load(files, shared)};
    ASSERT_TRUE(decoders[0] && decoders[1]);
    expectParallelDecodersHearAsAlone(*decoders[0], *decoders[1], clips);
}

TEST_F(SharedLanguageModel, ADecoderKeepsItAfterItsReaderHasLetGo)
{
    std::shared_ptr<const platform::SharedLanguageModel> shared = PocketsphinxDecoder::readLanguageModel(files);
    ASSERT_NE(shared, nullptr);
    std::unique_ptr<PocketsphinxDecoder> decoder = PocketsphinxDecoder::load(files, shared);
    ASSERT_NE(decoder, nullptr);
    // Drops the test's only pointer, so the decoding that follows depends on the reference the
    // decoder took at load.
    shared.reset();
    EXPECT_NE(decodedWords(*decoder, samplesOf(librivoxPath(librivoxClips().at(0)))), "");
}

TEST_F(SharedLanguageModel, LendsItsWordMapOnlyToASetOverACopyOfIt)
{
    const std::shared_ptr<const platform::SharedLanguageModel> shared = PocketsphinxDecoder::readLanguageModel(files);
    ASSERT_NE(shared, nullptr);
    err_set_logfp(nullptr);
    // A decoder whose search is over the model it read itself.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acousticModel.c_str(), "-dict",
                                   files.dictionary.c_str(), "-lm", files.languageModel.c_str(), nullptr);
    ASSERT_NE(config, nullptr);
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);
    ASSERT_NE(decoder, nullptr);
    // Made from the shared model but never handed to the decoder, so the decoder's set cannot be
    // one over this copy.
    const platform::SharedLanguageModel::Copy copy = shared->copy();
    // The set still belongs to the decoder: it is not released here and must not be used after
    // ps_free.
    EXPECT_FALSE(shared->lendWordMapTo(ps_get_lm(decoder, "_default"), copy));
    EXPECT_FALSE(shared->lendWordMapTo(nullptr, copy));
    ps_free(decoder);
}

// Another release's smaller record is refused before a field beyond its end is read (the
// sanitizer builds report any such read).
TEST_F(SharedLanguageModel, IsNotLentToARecordSmallerThanTheLayoutItReads)
{
    const std::shared_ptr<const platform::SharedLanguageModel> shared = PocketsphinxDecoder::readLanguageModel(files);
    ASSERT_NE(shared, nullptr);
    const platform::SharedLanguageModel::Copy copy = shared->copy();
    // 16 bytes end soon after the first field, while 104 bytes reach just past the one at 0x60.
    // The refusal is so tried at two different ends of the record.
    for (const std::size_t size : {std::size_t(0x10), std::size_t(0x68)}) {
        SCOPED_TRACE(size);
        // Allocated at exactly the size under test, so that a read beyond it leaves the block.
        const std::unique_ptr<void, decltype(&std::free)> record(std::calloc(1, size), &std::free);
        ASSERT_NE(record, nullptr);
        // What a set's record starts with: its one reference, and as far as it goes its one model.
        const int one = 1;
        std::memcpy(record.get(), &one, sizeof one);
        // Four bytes at offset 96 end at 100, which fits into 104 bytes but would be written
        // outside the record of 16.
        if (size > 0x60) std::memcpy(static_cast<char*>(record.get()) + 0x60, &one, sizeof one);
        EXPECT_FALSE(shared->lendWordMapTo(static_cast<ngram_model_t*>(record.get()), copy));
    }
}

TEST_F(SharedLanguageModel, IsNotMadeFromAFileTheEngineCannotRead)
{
    // The other paths stay valid, and the reader must answer with null and not end the process.
    files.languageModel = "/nonexistent/en-us.lm.bin";
    EXPECT_EQ(PocketsphinxDecoder::readLanguageModel(files), nullptr);
}

}  // namespace
}  // namespace ostrel::testing
