#pragma once

// Multi-head scaled dot-product attention over already projected queries, keys and values, each
// a row-major matrix whose head h is the column block [h * headWidth, (h + 1) * headWidth).

#include <cstddef>

namespace ostrel::platform::whisper {

struct AttentionShape {
    int queries = 0;
    int keys = 0;
    int heads = 0;
    int headWidth = 0;
    // Query i sees keys up to causalOffset + i; negative: every key.
    int causalOffset = -1;
};

// The floats attend() needs for its weights.
std::size_t attentionScratch(const AttentionShape& shape, bool keepWeights);

// out (queries x heads*headWidth) = per head softmax(q k^T / sqrt(headWidth)) v. weights (of
// attentionScratch() floats) is left holding the softmaxed weights, heads x queries x keys when
// keepWeights.
void attend(const AttentionShape& shape, const float* queries, const float* keys, const float* values, float* out,
            float* weights, bool keepWeights);

}  // namespace ostrel::platform::whisper
