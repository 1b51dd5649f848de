/*
 * Runs encoding and decoding over one set of weights that both share. encode() checks a mel
 * window's shape and returns an EncodedWindow behind the EncodedAudio interface. startDecoding()
 * turns that interface back into the concrete type before a decoder is built on it, so the audio
 * has to come from a network of this kind with fitting dimensions.
 */
#include "platform/linux/whisper/WhisperModel.hpp"

#include <stdexcept>

#include "platform/linux/whisper/EncodedWindow.hpp"
#include "platform/linux/whisper/Kernels.hpp"
#include "platform/linux/whisper/WhisperDecoder.hpp"

namespace ostrel::platform::whisper {

WhisperModel::WhisperModel(SafetensorsHeader header, ModelConfig config, std::unique_ptr<MappedFile> file,
                           unsigned threads)
    : header_(std::move(header)),
      config_(config),
      weights_(header_, config_, std::move(file)),
      threads_(prepareMatrixThreads(threads))
{
}

std::shared_ptr<const EncodedAudio> WhisperModel::encode(const MelSpectrogram& mel) const
{
    // With an audioContext of 1500, even frame counts from 2 to 3000 pass; 80 bins by 300 frames
    // must then bring exactly 24000 values.
    const ModelDimensions& d = config_.dimensions;
    // Sizes outside these would read past the mel values or the encoder's positions.
    if (mel.bins != d.melBins || mel.frames < 2 || mel.frames % 2 != 0 || mel.frames > 2 * d.audioContext ||
        mel.values.size() != std::size_t(mel.bins) * mel.frames)
        throw std::invalid_argument("a mel window the encoder cannot take");
    setMatrixThreads(threads_);
    return std::make_shared<EncodedWindow>(weights_, d, mel);
}

std::unique_ptr<DecoderState> WhisperModel::startDecoding(std::shared_ptr<const EncodedAudio> audio, int sequences,
                                                          std::span<const AttentionHead> recordedHeads) const
{
    // The cast gives null for null audio as well as for another implementation's, so one test
    // covers both.
    auto window = std::dynamic_pointer_cast<const EncodedWindow>(std::move(audio));
    if (!window || !window->fits(config_.dimensions)) throw std::invalid_argument("audio encoded by another network");
    return std::make_unique<WhisperDecoder>(weights_, config_.dimensions, threads_, std::move(window), sequences,
                                            recordedHeads);
}

}  // namespace ostrel::platform::whisper
