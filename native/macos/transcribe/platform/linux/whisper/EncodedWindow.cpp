/*
 * Turns a mel spectrogram into encoder features, all within the constructor. Two convolutions, the
 * second halving the frames, give x, to which the positions are added; each encoder layer then
 * adds its attention and its feed-forward result to x. The normalized outcome is kept in
 * features_, from which each decoder layer's cross-attention keys and values are computed last.
 * The work buffers are allocated once and overwritten by every layer.
 */
#include "platform/linux/whisper/EncodedWindow.hpp"

#include <cstddef>

#include "platform/linux/whisper/Kernels.hpp"
#include "platform/linux/whisper/ScaledAttention.hpp"

namespace ostrel::platform::whisper {
namespace {

// A kernel-3, padding-1 convolution over frames as one matrix product: each output frame's row
// gathers the three input frames it covers (channel-major, tap-minor, the order of the weights).
// input is frames x channels with the given strides between frames and channels.
void gatherTaps(const float* input, int inputFrames, std::size_t frameStride, std::size_t channelStride, int channels,
                int stride, int outputFrames, std::vector<float>& columns)
{
    // The zeros are the padding: taps that fall outside the input are skipped below and must read
    // as zero. The second call reuses the vector, so old values have to go too.
    columns.assign(std::size_t(outputFrames) * channels * 3, 0.0f);
    for (int frame = 0; frame < outputFrames; ++frame) {
        float* row = columns.data() + std::size_t(frame) * channels * 3;
        for (int tap = 0; tap < 3; ++tap) {
            // With stride 2, output frame 5 reads input frames 9, 10 and 11; frame 0 starts at -1,
            // which is skipped.
            const int source = frame * stride + tap - 1;
            if (source < 0 || source >= inputFrames) continue;
            for (int channel = 0; channel < channels; ++channel)
                row[channel * 3 + tap] = input[std::size_t(source) * frameStride + std::size_t(channel) * channelStride];
        }
    }
}

}  // namespace

EncodedWindow::EncodedWindow(const WhisperWeights& w, const ModelDimensions& d, const MelSpectrogram& mel)
    : frames_(mel.frames / 2)
{
    const int width = d.width;
    const std::size_t size = std::size_t(frames_) * width;
    std::vector<float> columns;
    // The mel values lie bin by bin, so neighbouring frames are 1 apart and channels mel.frames
    // apart. The convolved values lie frame by frame, hence the swapped strides in the second
    // call.
    gatherTaps(mel.values.data(), mel.frames, 1, std::size_t(mel.frames), mel.bins, 1, mel.frames, columns);
    std::vector<float> convolved(std::size_t(mel.frames) * width);
    applyLinear({.weight = w.convolution1, .bias = w.convolution1Bias, .outputs = width, .inputs = mel.bins * 3}, columns.data(), mel.frames, convolved.data());
    applyGelu(convolved.data(), convolved.size());
    gatherTaps(convolved.data(), mel.frames, std::size_t(width), 1, width, 2, frames_, columns);
    std::vector<float> x(size);
    applyLinear({.weight = w.convolution2, .bias = w.convolution2Bias, .outputs = width, .inputs = width * 3}, columns.data(), frames_, x.data());
    applyGelu(x.data(), x.size());
    // Takes the leading frames_ rows of the position table, which must hold at least that many.
    for (std::size_t i = 0; i < size; ++i) x[i] += w.audioPositions[i];
    columns = {};
    convolved = {};

    std::vector<float> normed(size), queries(size), keys(size), values(size), attended(size);
    // Every frame attends to every frame of the window. The heads share the width evenly, so it
    // must be a multiple of their number: 512 over 8 heads is 64 each.
    const AttentionShape shape{frames_, frames_, d.audioHeads, width / d.audioHeads};
    std::vector<float> weights(attentionScratch(shape, false));
    // Sized once from the first layer: a later layer with a wider feed-forward step would write
    // past the end of hidden.
    const int feedForward = w.encoderLayers.empty() ? 0 : w.encoderLayers.front().feedForwardIn.outputs;
    std::vector<float> hidden(std::size_t(frames_) * feedForward);
    for (const EncoderLayer& layer : w.encoderLayers) {
        // The norm goes to a separate buffer because x must survive unnormalized: addLinear() adds
        // the layer's result onto it.
        applyLayerNorm(layer.attentionNorm, x.data(), frames_, width, normed.data());
        applyLinear(layer.attention.query, normed.data(), frames_, queries.data());
        applyLinear(layer.attention.key, normed.data(), frames_, keys.data());
        applyLinear(layer.attention.value, normed.data(), frames_, values.data());
        attend(shape, queries.data(), keys.data(), values.data(), attended.data(), weights.data(), false);
        addLinear(layer.attention.out, attended.data(), frames_, x.data());
        applyLayerNorm(layer.feedForwardNorm, x.data(), frames_, width, normed.data());
        applyLinear(layer.feedForwardIn, normed.data(), frames_, hidden.data());
        applyGelu(hidden.data(), hidden.size());
        addLinear(layer.feedForwardOut, hidden.data(), frames_, x.data());
    }
    features_.resize(size);
    applyLayerNorm(w.encoderNorm, x.data(), frames_, width, features_.data());

    for (const DecoderLayer& layer : w.decoderLayers) {
        // One buffer is appended per decoder layer, in order, so the index is the layer number
        // crossKeys() takes and the count is what fits() compares.
        applyLinear(layer.crossAttention.key, features_.data(), frames_, crossKeys_.emplace_back(size).data());
        applyLinear(layer.crossAttention.value, features_.data(), frames_, crossValues_.emplace_back(size).data());
    }
}

}  // namespace ostrel::platform::whisper
