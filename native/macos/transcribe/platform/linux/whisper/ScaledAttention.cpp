#include "platform/linux/whisper/ScaledAttention.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "platform/linux/whisper/Kernels.hpp"

namespace ostrel::platform::whisper {

void attend(const AttentionShape& shape, const float* queries, const float* keys, const float* values, float* out,
            float* weights, bool keepWeights)
{
    const int width = shape.heads * shape.headWidth;
    const float scale = 1.0f / std::sqrt(float(shape.headWidth));
    for (int head = 0; head < shape.heads; ++head) {
        float* scores = weights + (keepWeights ? std::size_t(head) * shape.queries * shape.keys : 0);
        const int column = head * shape.headWidth;
        multiplyTransposed(queries + column, width, keys + column, width, scores, shape.keys, shape.queries, shape.keys,
                           shape.headWidth, scale);
        if (shape.causalOffset < 0) {
            softmaxRows(scores, shape.queries, shape.keys, shape.keys);
        } else {
            for (int query = 0; query < shape.queries; ++query) {
                float* row = scores + std::size_t(query) * shape.keys;
                const int visible = std::min(shape.keys, shape.causalOffset + query + 1);
                softmaxRows(row, 1, visible, shape.keys);
                std::fill(row + visible, row + shape.keys, 0.0f);
            }
        }
        multiply(scores, shape.keys, values + column, width, out + column, width, shape.queries, shape.headWidth,
                 shape.keys);
    }
}

}  // namespace ostrel::platform::whisper
