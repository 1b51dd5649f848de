/*
 * Computes dot products of half-precision weight rows with single-precision input rows, and
 * converts arrays between the two formats. Weights are widened as they are read, eight at a time
 * or singly at the end of a row. halfProducts() covers its range of weight rows in groups of four
 * through fourProducts() and hands the remainder to oneProduct().
 */
#include "platform/linux/whisper/HalfKernels.hpp"

#include <immintrin.h>

namespace ostrel::platform::whisper {
namespace {

// Set per function, so the rest of the file is still built for the baseline CPU.
// halfKernelsAvailable() goes without it because it has to run on any CPU.
#define OSTREL_HALF_TARGET __attribute__((target("avx2,fma,f16c")))

// Adds the eight lanes by folding: 1 to 8 become 6, 8, 10, 12, then 16 and 20, then 36.
OSTREL_HALF_TARGET inline float sum(__m256 v)
{
    const __m128 quad = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_movehdup_ps(pair)));
}

OSTREL_HALF_TARGET inline __m256 load(const std::uint16_t* halves)
{
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves)));
}

// For the ends of rows, where load() would read eight halves and run past the last one.
OSTREL_HALF_TARGET inline float half(std::uint16_t value) { return _cvtsh_ss(value); }

// Four weight rows against one input row, two independent sums per weight row so that the
// additions do not wait on each other.
OSTREL_HALF_TARGET void fourProducts(const std::uint16_t* w, int inputs, const float* x, float* results)
{
    const std::uint16_t* w0 = w;
    const std::uint16_t* w1 = w0 + inputs;
    const std::uint16_t* w2 = w1 + inputs;
    const std::uint16_t* w3 = w2 + inputs;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    int i = 0;
    // With 40 inputs this covers 0 to 31, and the scalar loop below takes the last 8.
    for (; i + 16 <= inputs; i += 16) {
        const __m256 xa = _mm256_loadu_ps(x + i), xb = _mm256_loadu_ps(x + i + 8);
        a0 = _mm256_fmadd_ps(load(w0 + i), xa, a0);
        a1 = _mm256_fmadd_ps(load(w1 + i), xa, a1);
        a2 = _mm256_fmadd_ps(load(w2 + i), xa, a2);
        a3 = _mm256_fmadd_ps(load(w3 + i), xa, a3);
        b0 = _mm256_fmadd_ps(load(w0 + i + 8), xb, b0);
        b1 = _mm256_fmadd_ps(load(w1 + i + 8), xb, b1);
        b2 = _mm256_fmadd_ps(load(w2 + i + 8), xb, b2);
        b3 = _mm256_fmadd_ps(load(w3 + i + 8), xb, b3);
    }
    // Assigned before the scalar loop adds to them, since the caller passes the array
    // uninitialized.
    results[0] = sum(_mm256_add_ps(a0, b0));
    results[1] = sum(_mm256_add_ps(a1, b1));
    results[2] = sum(_mm256_add_ps(a2, b2));
    results[3] = sum(_mm256_add_ps(a3, b3));
    for (; i < inputs; ++i) {
        results[0] += half(w0[i]) * x[i];
        results[1] += half(w1[i]) * x[i];
        results[2] += half(w2[i]) * x[i];
        results[3] += half(w3[i]) * x[i];
    }
}

OSTREL_HALF_TARGET float oneProduct(const std::uint16_t* w, int inputs, const float* x)
{
    __m256 a = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= inputs; i += 8) a = _mm256_fmadd_ps(load(w + i), _mm256_loadu_ps(x + i), a);
    float result = sum(a);
    for (; i < inputs; ++i) result += half(w[i]) * x[i];
    return result;
}

}  // namespace

bool halfKernelsAvailable()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

OSTREL_HALF_TARGET void halfProducts(const std::uint16_t* w, int inputs, std::size_t first, std::size_t end,
                                     const float* in, int rows, float* out, int ldOut, bool accumulate)
{
    // Without accumulate the target is not read, so out may hold anything beforehand.
    const auto store = [&](float* target, float value) { *target = accumulate ? *target + value : value; };
    // o counts from the start of w and out, not from first, so calls with disjoint ranges write
    // disjoint columns of the same out. A range of 64 to 70 does 64 to 67 as a group, then 68 and
    // 69 singly.
    std::size_t o = first;
    for (; o + 4 <= end; o += 4) {
        // Each group of weight rows is read from memory once, for the first input row; the
        // others find it in the cache.
        const std::uint16_t* group = w + o * std::size_t(inputs);
        for (int r = 0; r < rows; ++r) {
            float results[4];
            fourProducts(group, inputs, in + std::size_t(r) * inputs, results);
            float* target = out + std::size_t(r) * ldOut + o;
            for (int k = 0; k < 4; ++k) store(target + k, results[k]);
        }
    }
    for (; o < end; ++o)
        for (int r = 0; r < rows; ++r)
            store(out + std::size_t(r) * ldOut + o, oneProduct(w + o * std::size_t(inputs), inputs, in + std::size_t(r) * inputs));
}

OSTREL_HALF_TARGET void halvesToFloats(const std::uint16_t* in, std::size_t count, float* out)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, load(in + i));
    for (; i < count; ++i) out[i] = half(in[i]);
}

// Magnitudes of 65520 and up become infinity, as the largest finite half is 65504.
OSTREL_HALF_TARGET void floatsToHalves(const float* in, std::size_t count, std::uint16_t* out)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
    // The same rounding as the vector loop, so a value converts alike wherever it stands in the
    // array.
    for (; i < count; ++i) out[i] = _cvtss_sh(in[i], _MM_FROUND_TO_NEAREST_INT);
}

}  // namespace ostrel::platform::whisper
