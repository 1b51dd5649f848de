/*
 * Computes attention one head at a time: scores from queries and keys, a softmax over each row,
 * then the weighted sum of the values. With few queries the heads are spread over threads through
 * forEachPart, otherwise they run one after another. The caller sizes weights with
 * attentionScratch, using the same shape and keepWeights as for attend.
 */
#include "platform/linux/whisper/ScaledAttention.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "platform/linux/whisper/Kernels.hpp"
#include "platform/linux/whisper/ParallelParts.hpp"

namespace ostrel::platform::whisper {

namespace {

// Up to this many queries, the heads go to the network's threads, each with its own weights:
// one query's products per head are too small to split.
constexpr int queriesForHeadParts = 32;

// Both attentionScratch and attend ask this, so the buffer's size and the layout written into it
// agree.
bool headsApart(const AttentionShape& shape) { return shape.queries <= queriesForHeadParts && shape.heads > 1; }

}  // namespace

std::size_t attentionScratch(const AttentionShape& shape, bool keepWeights)
{
    const std::size_t perHead = std::size_t(shape.queries) * std::size_t(shape.keys);
    return keepWeights || headsApart(shape) ? perHead * std::size_t(shape.heads) : perHead;
}

void attend(const AttentionShape& shape, const float* queries, const float* keys, const float* values, float* out,
            float* weights, bool keepWeights)
{
    const int width = shape.heads * shape.headWidth;
    const float scale = 1.0f / std::sqrt(float(shape.headWidth));
    const std::size_t perHead = std::size_t(shape.queries) * shape.keys;
    const bool apart = headsApart(shape);
    const auto attendHead = [&](int head) {
        // Heads that run at once, or whose weights are kept, need a block each; otherwise every
        // head overwrites the first block.
        float* scores = weights + (keepWeights || apart ? std::size_t(head) * perHead : 0);
        const int column = head * shape.headWidth;
        multiplyTransposed(queries + column, width, keys + column, width, scores, shape.keys, shape.queries, shape.keys,
                           shape.headWidth, scale);
        if (shape.causalOffset < 0) {
            softmaxRows(scores, shape.queries, shape.keys, shape.keys);
        } else {
            for (int query = 0; query < shape.queries; ++query) {
                float* row = scores + std::size_t(query) * shape.keys;
                // With causalOffset 5, query 0 sees 6 keys and query 1 sees 7, capped at the
                // number of keys.
                const int visible = std::min(shape.keys, shape.causalOffset + query + 1);
                softmaxRows(row, 1, visible, shape.keys);
                // The product below reads every key's weight, so the raw scores of hidden keys
                // must be cleared.
                std::fill(row + visible, row + shape.keys, 0.0f);
            }
        }
        multiply(scores, shape.keys, values + column, width, out + column, width, shape.queries, shape.headWidth,
                 shape.keys);
    };
    if (apart) {
        // Each head writes its own columns of out and its own score block, so the parts need no
        // lock.
        forEachPart(std::size_t(shape.heads), 1, [&](std::size_t first, std::size_t end) {
            for (std::size_t head = first; head < end; ++head) attendHead(int(head));
        });
        return;
    }
    for (int head = 0; head < shape.heads; ++head) attendHead(head);
}

}  // namespace ostrel::platform::whisper
