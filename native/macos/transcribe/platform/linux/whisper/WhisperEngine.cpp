/*
 * Pairs a folder's vocabulary with its network and runs audio through the pair a window at a time:
 * encode() has to come before startDecoding(), which gives the held encoding to a decoder with a
 * single sequence.
 */
#include "platform/linux/whisper/WhisperEngine.hpp"

namespace ostrel::platform::whisper {

std::shared_ptr<const WhisperEngine> WhisperEngine::open(const std::string& folder, unsigned threads)
{
    std::optional<WhisperVocabulary> vocabulary = WhisperVocabulary::load(folder);
    if (!vocabulary) return nullptr;
    std::unique_ptr<WhisperNetwork> network = WhisperNetwork::open(folder, threads);
    // The vocabulary's tokens must all be rows of the network's output.
    if (!network || network->dimensions().vocabularySize <= vocabulary->timestampBegin) return nullptr;
    return std::make_shared<const WhisperEngine>(std::move(network), std::move(*vocabulary));
}

void NetworkWindows::encode(std::span<const float> window)
{
    // Lets go of the last window's encoding before the next is computed, so this object does not
    // keep two in memory at once.
    audio_.reset();
    audio_ = engine_.network().encode(logMelSpectrogram(window, engine_.network().dimensions().melBins));
}

std::unique_ptr<DecoderState> NetworkWindows::startDecoding(bool recording)
{
    const std::vector<AttentionHead>& heads = engine_.vocabulary().alignmentHeads;
    // An empty span asks the decoder to record no cross-attention.
    return engine_.network().startDecoding(audio_, 1, recording ? std::span<const AttentionHead>(heads)
                                                                : std::span<const AttentionHead>());
}

}  // namespace ostrel::platform::whisper
