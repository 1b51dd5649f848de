/*
 * Runs the text decoder step by step for a batch of sequences, turning their new tokens into
 * logits for the token that follows each. advance checks the step, embeds the tokens into x_, and
 * takes x_ through every layer's self-attention, cross-attention and feed-forward part, which each
 * add their result to it. All sequences have the same length, length_, and the attention methods
 * use its value from before the step to place new rows in the caches. Between steps, truncate
 * shortens the caches and reorder exchanges them among sequences.
 */
#include "platform/linux/whisper/WhisperDecoder.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/linux/whisper/Kernels.hpp"
#include "platform/linux/whisper/ScaledAttention.hpp"

namespace ostrel::platform::whisper {
namespace {

// Called from the initializer list, so that a zero or negative count throws before the cache
// vectors are sized from it.
int checkedSequences(int sequences)
{
    if (sequences < 1) throw std::invalid_argument("a decoder needs at least one sequence");
    return sequences;
}

}  // namespace

// The weights and dimensions are kept by reference and must outlive the decoder; the window is
// shared and the recorded heads are copied. keys_ and values_ hold one vector per layer and
// sequence: 4 layers and 5 sequences give 20. recorded_ stays empty when no heads are asked for,
// which turns recording off everywhere.
WhisperDecoder::WhisperDecoder(const WhisperWeights& weights, const ModelDimensions& dimensions, unsigned threads,
                               std::shared_ptr<const EncodedWindow> audio, int sequences,
                               std::span<const AttentionHead> recordedHeads)
    : weights_(weights),
      dimensions_(dimensions),
      threads_(threads),
      audio_(std::move(audio)),
      sequences_(checkedSequences(sequences)),
      recordedHeads_(recordedHeads.begin(), recordedHeads.end()),
      keys_(std::size_t(dimensions.textLayers) * sequences_),
      values_(keys_.size()),
      recorded_(recordedHeads.empty() ? 0 : sequences_)
{
    // crossAttention uses these numbers as offsets into the attention weights without checking
    // them again.
    for (const AttentionHead& head : recordedHeads_)
        if (head.layer < 0 || head.layer >= dimensions.textLayers || head.head < 0 || head.head >= dimensions.textHeads)
            throw std::invalid_argument("a recorded attention head the network does not have");
}

void WhisperDecoder::checkStep(std::span<const int> tokens, int count) const
{
    // Outside values here would index past the embeddings or the caches: they are caller errors.
    if (count < 1 || tokens.size() != std::size_t(count) * sequences_)
        throw std::invalid_argument("tokens do not fill every sequence");
    if (length_ + count > dimensions_.textContext) throw std::length_error("text context exceeded");
    for (const int token : tokens)
        if (token < 0 || token >= dimensions_.vocabularySize) throw std::out_of_range("token outside the vocabulary");
}

// Takes count new tokens per sequence, all of sequence 0's first, and returns one row of
// vocabulary logits per sequence. The span points into logits_, so the next call overwrites it.
std::span<const float> WhisperDecoder::advance(std::span<const int> tokens, int count)
{
    // Checked before anything is changed: a rejected step leaves the caches and the length as they
    // were.
    checkStep(tokens, count);
    setMatrixThreads(threads_);
    const int width = dimensions_.width;
    const int rows = count * sequences_;
    const std::size_t size = std::size_t(rows) * width;
    x_.resize(size);
    normed_.resize(size);
    queries_.resize(size);
    keysStep_.resize(size);
    valuesStep_.resize(size);
    attended_.resize(size);
    for (int row = 0; row < rows; ++row) {
        // Positions restart for each sequence: with count 3 and 2 sequences, row 4 is sequence 1's
        // second token and gets position length_ + 1.
        const float* position = weights_.textPositions + std::size_t(length_ + row % count) * width;
        float* target = x_.data() + std::size_t(row) * width;
        copyWeightRow(weights_.tokenEmbedding, tokens[row], target);
        for (int i = 0; i < width; ++i) target[i] += position[i];
    }
    const std::size_t recordedSize = std::size_t(length_ + count) * recordedHeads_.size() * audio_->frames();
    // Grown before the layers run, because crossAttention writes into it by offset instead of
    // appending.
    for (std::vector<float>& recorded : recorded_) recorded.resize(recordedSize);

    for (std::size_t layerIndex = 0; layerIndex < weights_.decoderLayers.size(); ++layerIndex) {
        const DecoderLayer& layer = weights_.decoderLayers[layerIndex];
        selfAttention(layer, layerIndex, count);
        crossAttention(layer, int(layerIndex), count);
        applyLayerNorm(layer.feedForwardNorm, x_.data(), rows, width, normed_.data());
        hidden_.resize(std::size_t(rows) * layer.feedForwardIn.outputs);
        applyLinear(layer.feedForwardIn, normed_.data(), rows, hidden_.data());
        applyGelu(hidden_.data(), hidden_.size());
        addLinear(layer.feedForwardOut, hidden_.data(), rows, x_.data());
    }
    // Moved only after the last layer: until then length_ is the number of positions cached before
    // this step, which both attention methods rely on.
    length_ += count;

    // Only each sequence's last new token needs logits: the vocabulary projection is the biggest
    // matrix of the step.
    for (int sequence = 0; sequence < sequences_; ++sequence)
        applyLayerNorm(weights_.decoderNorm, x_.data() + (std::size_t(sequence) * count + count - 1) * width, 1, width,
                       normed_.data() + std::size_t(sequence) * width);
    logits_.resize(std::size_t(sequences_) * dimensions_.vocabularySize);
    // The token embedding serves as the output projection too. Its input is the first sequences_
    // rows of normed_, just filled with each sequence's last token.
    applyLinear(weights_.tokenEmbedding, normed_.data(), sequences_, logits_.data());
    return logits_;
}

// Projects all sequences' rows together, then attends for each sequence alone, since each has its
// own history of keys and values.
void WhisperDecoder::selfAttention(const DecoderLayer& layer, std::size_t layerIndex, int count)
{
    const int width = dimensions_.width;
    const int rows = count * sequences_;
    applyLayerNorm(layer.selfAttentionNorm, x_.data(), rows, width, normed_.data());
    applyLinear(layer.selfAttention.query, normed_.data(), rows, queries_.data());
    applyLinear(layer.selfAttention.key, normed_.data(), rows, keysStep_.data());
    applyLinear(layer.selfAttention.value, normed_.data(), rows, valuesStep_.data());
    const int keysSeen = length_ + count;
    // With 10 positions cached and 3 new tokens, there are 3 queries over 13 keys, and the last
    // field is 10.
    const AttentionShape shape{count, keysSeen, dimensions_.textHeads, width / dimensions_.textHeads, length_};
    weightsScratch_.resize(attentionScratch(shape, false));
    for (int sequence = 0; sequence < sequences_; ++sequence) {
        const std::size_t offset = std::size_t(sequence) * count * width;
        std::vector<float>& keys = cache(keys_, layerIndex, sequence);
        std::vector<float>& values = cache(values_, layerIndex, sequence);
        // The new keys and values join the cache before attending, so that a token can attend to
        // itself and to those before it in the same step. The cache's data pointer is taken
        // afterwards, as the insertion may reallocate it.
        keys.insert(keys.end(), keysStep_.begin() + offset, keysStep_.begin() + offset + std::size_t(count) * width);
        values.insert(values.end(), valuesStep_.begin() + offset, valuesStep_.begin() + offset + std::size_t(count) * width);
        attend(shape, queries_.data() + offset, keys.data(), values.data(), attended_.data() + offset,
               weightsScratch_.data(), false);
    }
    addLinear(layer.selfAttention.out, attended_.data(), rows, x_.data());
}

// Lets every new token attend to the encoded audio, and keeps the attention weights of the
// recorded heads for recordedCrossAttention.
void WhisperDecoder::crossAttention(const DecoderLayer& layer, int layerIndex, int count)
{
    const int width = dimensions_.width;
    const int rows = count * sequences_;
    const int frames = audio_->frames();
    applyLayerNorm(layer.crossAttentionNorm, x_.data(), rows, width, normed_.data());
    applyLinear(layer.crossAttention.query, normed_.data(), rows, queries_.data());
    // Every sequence reads the same keys and values: one product per head for all their rows
    // reads them once.
    const AttentionShape shape{rows, frames, dimensions_.textHeads, width / dimensions_.textHeads};
    // The weights are asked for only in layers that have a recorded head.
    const bool recording = std::any_of(recordedHeads_.begin(), recordedHeads_.end(),
                                       [&](const AttentionHead& head) { return head.layer == layerIndex; });
    weightsScratch_.resize(attentionScratch(shape, recording));
    attend(shape, queries_.data(), audio_->crossKeys(layerIndex), audio_->crossValues(layerIndex), attended_.data(),
           weightsScratch_.data(), recording);
    const std::size_t heads = recordedHeads_.size();
    for (std::size_t slot = 0; recording && slot < heads; ++slot) {
        if (recordedHeads_[slot].layer != layerIndex) continue;
        for (int row = 0; row < rows; ++row) {
            const int sequence = row / count, query = row % count;
            // The weights are ordered by head, then row, then frame: with 6 rows, head 2's row 4
            // starts at (2 * 6 + 4) * frames.
            const float* source = weightsScratch_.data() + (std::size_t(recordedHeads_[slot].head) * rows + row) * frames;
            // Recordings are ordered by position, then slot, then frame, so that they grow at the
            // end with each step. With length_ 10 and 6 recorded heads, slot 2 of the second new
            // token goes to row 11 * 6 + 2 = 68.
            std::copy(source, source + frames,
                      recorded_[sequence].data() + ((std::size_t(length_) + query) * heads + slot) * frames);
        }
    }
    addLinear(layer.crossAttention.out, attended_.data(), rows, x_.data());
}

// Drops every position from length on, in all sequences. A negative length, or one that is not
// shorter than the current one, changes nothing. Cutting off the end is enough because position is
// the outermost dimension of every cache; a length of 0 starts over on the same window.
void WhisperDecoder::truncate(int length)
{
    if (length < 0 || length >= length_) return;
    const std::size_t width = std::size_t(dimensions_.width);
    for (std::vector<float>& keys : keys_) keys.resize(std::size_t(length) * width);
    for (std::vector<float>& values : values_) values.resize(std::size_t(length) * width);
    for (std::vector<float>& recorded : recorded_)
        recorded.resize(std::size_t(length) * recordedHeads_.size() * audio_->frames());
    length_ = length;
}

// Sequence i continues from the history of sequence sources[i]. A source may be used twice and
// another dropped: {0, 0, 2} makes sequence 1 a copy of sequence 0 and discards its own history.
// The length stays the same, as all sequences share it.
void WhisperDecoder::reorder(std::span<const int> sources)
{
    if (sources.size() != std::size_t(sequences_)) throw std::invalid_argument("a source for every sequence");
    for (const int source : sources)
        if (source < 0 || source >= sequences_) throw std::out_of_range("a source sequence the decoder does not have");
    // Builds a new set of caches instead of working in place, where a history could be overwritten
    // before another sequence had copied it. A group is one layer for keys and values; the
    // recordings form a single group.
    const auto reordered = [&](std::vector<std::vector<float>>& caches, std::size_t groups) {
        std::vector<std::vector<float>> result(caches.size());
        for (std::size_t group = 0; group < groups; ++group)
            for (int sequence = 0; sequence < sequences_; ++sequence)
                result[group * sequences_ + sequence] = caches[group * sequences_ + std::size_t(sources[sequence])];
        caches = std::move(result);
    };
    reordered(keys_, weights_.decoderLayers.size());
    reordered(values_, weights_.decoderLayers.size());
    // Without recorded heads there are no vectors here to index.
    if (!recorded_.empty()) reordered(recorded_, 1);
}

// Returns the recordings of sequence 0 alone, ordered by head, position and frame, with heads in
// the order given to the constructor; empty when none are recorded.
std::vector<float> WhisperDecoder::recordedCrossAttention() const
{
    if (recorded_.empty()) return {};
    const std::size_t heads = recordedHeads_.size();
    const std::size_t frames = std::size_t(audio_->frames());
    std::vector<float> result(heads * length_ * frames);
    for (std::size_t head = 0; head < heads; ++head)
        for (int position = 0; position < length_; ++position) {
            // Turns position-first storage into head-first: with 2 heads and 5 positions, head 1
            // at position 3 is read from row 3 * 2 + 1 = 7 and written to row 1 * 5 + 3 = 8.
            const float* source = recorded_[0].data() + (std::size_t(position) * heads + head) * frames;
            std::copy(source, source + frames, result.data() + (head * length_ + position) * frames);
        }
    return result;
}

}  // namespace ostrel::platform::whisper
