#pragma once

// The network's arithmetic on row-major float matrices. Matrix products go to the BLAS; the rest
// is elementwise or per row.

#include <cstddef>

#include "platform/linux/whisper/WhisperWeights.hpp"

namespace ostrel::platform::whisper {

// How many threads one product may be split over.
void setMatrixThreads(unsigned threads);
// Has the BLAS take the working memory of up to that many threads now, where a shortage can still
// be reported rather than met inside the library, and answers how many it prepared: fewer when an
// address-space limit leaves room for fewer. Throws std::bad_alloc when there is room for none.
unsigned prepareMatrixThreads(unsigned threads);

// c (m x n, row stride ldc) = a (m x k, stride lda) times b^T, b being n x k (stride ldb); when
// accumulate, added to what c holds.
void multiplyTransposed(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k,
                        float scale = 1.0f, bool accumulate = false);
// c (m x n) = a (m x k) times b, b being k x n.
void multiply(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k);

// out (rows x outputs) = in (rows x inputs) W^T + bias.
void applyLinear(const Linear& layer, const float* in, int rows, float* out);
// out += in W^T + bias: a residual branch's last projection.
void addLinear(const Linear& layer, const float* in, int rows, float* out);
// out (inputs floats) = row `row` of W: an embedding's lookup.
void copyWeightRow(const Linear& layer, int row, float* out);

void applyLayerNorm(const LayerNorm& norm, const float* in, int rows, int width, float* out);

// The exact (erf) GELU, in place.
void applyGelu(float* values, std::size_t count);

// Each row of values (rows x columns, stride ld) softmaxed over its first `columns` entries.
void softmaxRows(float* values, int rows, int columns, int ld);

}  // namespace ostrel::platform::whisper
