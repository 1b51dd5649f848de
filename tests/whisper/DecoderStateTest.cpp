/*
 * Checks a decoder state that keeps its past tokens against fresh single-sequence runs on a small
 * synthetic model. The fixture writes the model to a scratch folder, opens it and encodes one
 * made-up spectrogram, which the tests decode from. Each equivalence test drives a state through
 * steps, batches, truncation or reordering, then compares its logits or recorded attention with a
 * new state fed the surviving tokens in one call. The last test covers arguments that must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>

#include "SyntheticModel.hpp"
#include "platform/linux/whisper/WhisperNetwork.hpp"
#include "support/ScratchFolder.hpp"

namespace ostrel::testing {
namespace {

using platform::whisper::AttentionHead;
using platform::whisper::DecoderState;
using platform::whisper::EncodedAudio;
using platform::whisper::MelSpectrogram;
using platform::whisper::WhisperNetwork;

// Batching, caching and reordering must not change what the network computes: each is checked
// against the plainest way of running the same tokens.
class DecoderStateTest : public ::testing::Test {
protected:
    DecoderStateTest()
    {
        writeModel(model_, folder_.path().string());
        network_ = WhisperNetwork::open(folder_.path().string(), 2);
        MelSpectrogram mel{8, 12, {}};
        for (int i = 0; i < 8 * 12; ++i) mel.values.push_back(std::sin(float(i)));
        audio_ = network_->encode(mel);
    }

    // The reference run: one sequence, all tokens in a single step, no reuse of earlier positions.
    // The result holds one vocabulary of logits, for the last token only. It is copied into a
    // vector because the state behind the span is destroyed on return.
    std::vector<float> logitsOf(const std::vector<int>& tokens) const
    {
        const auto state = network_->startDecoding(audio_, 1);
        const auto logits = state->advance(tokens, int(tokens.size()));
        return {logits.begin(), logits.end()};
    }

    static void expectNear(std::span<const float> actual, std::span<const float> expected)
    {
        // A fatal assertion leaves only this helper, not the calling test; here it keeps the loop
        // from indexing past the shorter span.
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5f) << "at " << i;
    }

    SyntheticModel model_;
    ScratchFolder folder_;
    std::unique_ptr<WhisperNetwork> network_;
    std::shared_ptr<const EncodedAudio> audio_;
};

TEST_F(DecoderStateTest, OneTokenAtATimeGivesWhatTheWholeSequenceGives)
{
    // Includes 0 and 39, the ends of the accepted id range: -1 and 40 are refused in the last
    // test.
    const std::vector<int> tokens = {1, 7, 22, 3, 39, 0};
    const auto state = network_->startDecoding(audio_, 1);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto logits = state->advance(std::span(tokens).subspan(i, 1), 1);
        // The reference grows with the loop: at i = 2 it decodes {1, 7, 22} from scratch.
        expectNear(logits, logitsOf({tokens.begin(), tokens.begin() + long(i) + 1}));
    }
    EXPECT_EQ(state->length(), int(tokens.size()));
}

TEST_F(DecoderStateTest, BatchedSequencesEachGetTheirOwnLogits)
{
    const std::vector<std::vector<int>> sequences = {{4, 5, 6}, {4, 9, 2}, {30, 31, 32}};
    const auto state = network_->startDecoding(audio_, 3);
    std::vector<int> first, second;
    // Tokens of a batch lie sequence after sequence, not position after position: first becomes
    // {4, 5, 4, 9, 30, 31}, and second {6, 2, 32}.
    for (const auto& sequence : sequences) first.insert(first.end(), sequence.begin(), sequence.begin() + 2);
    for (const auto& sequence : sequences) second.push_back(sequence[2]);
    state->advance(first, 2);
    const auto logits = state->advance(second, 1);
    const std::size_t vocabulary = std::size_t(model_.config.dimensions.vocabularySize);
    ASSERT_EQ(logits.size(), 3 * vocabulary);
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        SCOPED_TRACE(i);
        expectNear(logits.subspan(i * vocabulary, vocabulary), logitsOf(sequences[i]));
    }
}

TEST_F(DecoderStateTest, TruncateAndReorderContinueFromTheKeptPositions)
{
    const std::size_t vocabulary = std::size_t(model_.config.dimensions.vocabularySize);
    const auto state = network_->startDecoding(audio_, 2);
    // Sequence 0 holds {1, 2} and sequence 1 {10, 11}; the next step adds 3 and 12, which the
    // truncation to two positions drops again.
    state->advance(std::vector<int>{1, 2, 10, 11}, 2);
    state->advance(std::vector<int>{3, 12}, 1);
    state->truncate(2);
    EXPECT_EQ(state->length(), 2);
    // Both sequences now continue from what sequence 1 held, then sequence 0 from sequence 1 again.
    state->reorder(std::vector<int>{1, 1});
    auto logits = state->advance(std::vector<int>{20, 21}, 1);
    expectNear(logits.subspan(0, vocabulary), logitsOf({10, 11, 20}));
    expectNear(logits.subspan(vocabulary, vocabulary), logitsOf({10, 11, 21}));
    // A swap, so each sequence is both source and destination: reordering must not overwrite one
    // before the other has been read. Sequence 0 becomes {10, 11, 21} and sequence 1 {10, 11, 20}.
    state->reorder(std::vector<int>{1, 0});
    logits = state->advance(std::vector<int>{5, 6}, 1);
    expectNear(logits.subspan(0, vocabulary), logitsOf({10, 11, 21, 5}));
    expectNear(logits.subspan(vocabulary, vocabulary), logitsOf({10, 11, 20, 6}));
}

TEST_F(DecoderStateTest, RecordedCrossAttentionIsOneDistributionPerHeadAndPosition)
{
    const std::vector<AttentionHead> heads = {{1, 0}, {0, 1}};
    const auto state = network_->startDecoding(audio_, 2, heads);
    // Sequence 0 gets {1, 2, 3} and sequence 1 {4, 5, 6}. After the cut to two positions, the swap
    // and the last step, sequence 0 is {4, 5, 7}.
    state->advance(std::vector<int>{1, 2, 3, 4, 5, 6}, 3);
    state->truncate(2);
    state->reorder(std::vector<int>{1, 0});
    state->advance(std::vector<int>{7, 8}, 1);
    const std::vector<float> recorded = state->recordedCrossAttention();
    const int frames = audio_->frames();
    // Two heads times three positions give six rows of frames: the recording covers one sequence,
    // though the state runs two.
    ASSERT_EQ(recorded.size(), heads.size() * 3 * std::size_t(frames));
    for (std::size_t row = 0; row < heads.size() * 3; ++row) {
        const float* weights = recorded.data() + row * std::size_t(frames);
        EXPECT_NEAR(std::accumulate(weights, weights + frames, 0.0f), 1.0f, 1e-5f) << "row " << row;
    }
    // Sequence 0 now holds what sequence 1 was fed first: its recording must follow it.
    const auto single = network_->startDecoding(audio_, 1, heads);
    single->advance(std::vector<int>{4, 5, 7}, 3);
    const std::vector<float> expected = single->recordedCrossAttention();
    ASSERT_EQ(expected.size(), recorded.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(recorded[i], expected[i], 1e-5f) << "at " << i;
    EXPECT_TRUE(network_->startDecoding(audio_, 1)->recordedCrossAttention().empty());
}

TEST_F(DecoderStateTest, StepsOutsideTheNetworkAreRefusedBeforeAnythingIsRead)
{
    const auto state = network_->startDecoding(audio_, 2);
    // Three tokens cannot be shared out as one for each of two sequences.
    EXPECT_THROW(state->advance(std::vector<int>{1, 2, 3}, 1), std::invalid_argument);
    EXPECT_THROW(state->advance(std::vector<int>{1, 40}, 1), std::out_of_range);
    EXPECT_THROW(state->advance(std::vector<int>{1, -1}, 1), std::out_of_range);
    // 22 tokens are 11 positions for each of the two sequences.
    EXPECT_THROW(state->advance(std::vector<int>(22, 1), 11), std::length_error);
    EXPECT_THROW(state->reorder(std::vector<int>{0, 2}), std::out_of_range);
    // The refused steps must leave no position behind.
    EXPECT_EQ(state->length(), 0);
    EXPECT_THROW(network_->startDecoding(audio_, 1, std::vector<AttentionHead>{{2, 0}}), std::invalid_argument);
    // A window of another network's shape would be read past its end.
    const SyntheticModel other(24, 3);
    const ScratchFolder otherFolder;
    writeModel(other, otherFolder.path().string());
    const auto otherNetwork = WhisperNetwork::open(otherFolder.path().string(), 1);
    ASSERT_NE(otherNetwork, nullptr);
    EXPECT_THROW(otherNetwork->startDecoding(audio_, 1), std::invalid_argument);
    // The values match each declared shape in number, so it is the shape itself that is refused,
    // not a short buffer.
    EXPECT_THROW(network_->encode(MelSpectrogram{8, 14, std::vector<float>(8 * 14)}), std::invalid_argument);
    EXPECT_THROW(network_->encode(MelSpectrogram{8, 3, std::vector<float>(8 * 3)}), std::invalid_argument);
    EXPECT_THROW(network_->encode(MelSpectrogram{7, 4, std::vector<float>(7 * 4)}), std::invalid_argument);
}

}  // namespace
}  // namespace ostrel::testing
