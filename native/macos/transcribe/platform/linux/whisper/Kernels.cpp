#include "platform/linux/whisper/Kernels.hpp"

#include <algorithm>
#include <cmath>

#include "platform/linux/whisper/Blas.hpp"

namespace ostrel::platform::whisper {

void setMatrixThreads(unsigned threads) { setBlasThreads(int(std::max(1u, threads))); }

void multiplyTransposed(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k,
                        float scale, bool accumulate)
{
    const float beta = accumulate ? 1.0f : 0.0f;
    if (m == 1) {
        // One row is a matrix-vector product; the BLAS reads b once, which is all this step costs.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, scale, b, ldb, a, 1, beta, c, 1);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, scale, a, lda, b, ldb, beta, c, ldc);
}

void multiply(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k)
{
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}

void applyLinear(const Linear& layer, const float* in, int rows, float* out)
{
    if (layer.bias != nullptr) {
        for (int row = 0; row < rows; ++row)
            std::copy(layer.bias, layer.bias + layer.outputs, out + std::size_t(row) * layer.outputs);
    }
    multiplyTransposed(in, layer.inputs, layer.weight, layer.inputs, out, layer.outputs, rows, layer.outputs,
                       layer.inputs, 1.0f, layer.bias != nullptr);
}

void addLinear(const Linear& layer, const float* in, int rows, float* out)
{
    if (layer.bias != nullptr) {
        for (int row = 0; row < rows; ++row) {
            float* target = out + std::size_t(row) * layer.outputs;
            for (int i = 0; i < layer.outputs; ++i) target[i] += layer.bias[i];
        }
    }
    multiplyTransposed(in, layer.inputs, layer.weight, layer.inputs, out, layer.outputs, rows, layer.outputs,
                       layer.inputs, 1.0f, true);
}

void applyLayerNorm(const LayerNorm& norm, const float* in, int rows, int width, float* out)
{
    for (int row = 0; row < rows; ++row) {
        const float* x = in + std::size_t(row) * width;
        float* y = out + std::size_t(row) * width;
        double sum = 0;
        for (int i = 0; i < width; ++i) sum += x[i];
        const float mean = float(sum / width);
        double squares = 0;
        for (int i = 0; i < width; ++i) squares += double(x[i] - mean) * (x[i] - mean);
        const float inverse = 1.0f / std::sqrt(float(squares / width) + 1e-5f);
        for (int i = 0; i < width; ++i) y[i] = (x[i] - mean) * inverse * norm.gain[i] + norm.bias[i];
    }
}

void applyGelu(float* values, std::size_t count)
{
    constexpr float inverseRoot2 = 0.70710678118654752f;
    for (std::size_t i = 0; i < count; ++i) values[i] = 0.5f * values[i] * (1.0f + std::erf(values[i] * inverseRoot2));
}

void softmaxRows(float* values, int rows, int columns, int ld)
{
    for (int row = 0; row < rows; ++row) {
        float* x = values + std::size_t(row) * ld;
        const float largest = *std::max_element(x, x + columns);
        float sum = 0;
        for (int i = 0; i < columns; ++i) {
            x[i] = std::exp(x[i] - largest);
            sum += x[i];
        }
        const float inverse = 1.0f / sum;
        for (int i = 0; i < columns; ++i) x[i] *= inverse;
    }
}

}  // namespace ostrel::platform::whisper
