#include "platform/linux/whisper/Kernels.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/system/AddressSpace.hpp"
#include "platform/linux/whisper/Blas.hpp"
#include "platform/linux/whisper/HalfKernels.hpp"
#include "platform/linux/whisper/ParallelParts.hpp"

namespace ostrel::platform::whisper {

namespace {

// Below this many values a step stays on one thread.
constexpr std::size_t valuesWorthAThread = 1 << 15;

// Weight rows a thread takes at least in a product with half weights: fewer read too little to
// repay the hand-over.
constexpr std::size_t weightRowsWorthAThread = 64;
// Up to this many input rows, the half kernels read each weight once for all of them; more make a
// product the BLAS does better on a converted copy, a block of weight rows at a time.
constexpr int rowsForHalfKernels = 8;
constexpr int convertedWeightRows = 256;

std::size_t rowsWorthAThread(int width) { return std::max<std::size_t>(1, valuesWorthAThread / std::size_t(std::max(1, width))); }

// e^x for x <= 0 to within a few units in the last place, without a call or a branch, so a loop of
// them becomes vector code: the softmax of the encoder's attention takes over a hundred million of
// them a window. x = n ln 2 + r with |r| <= ln 2 / 2; e^r from its minimax polynomial; 2^n from the bits.
inline float exponential(float x)
{
    x = std::max(x, -87.0f);  // 2^n stays a normal float
    constexpr float log2e = 1.44269504f;
    constexpr float rounding = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    const float n = (x * log2e + rounding) - rounding;
    const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float y = p * r * r + r + 1.0f;
    const std::int32_t bits = (std::int32_t(n) + 127) << 23;
    return y * std::bit_cast<float>(bits);
}

// Below this many multiply-adds a product stays on one thread.
constexpr std::size_t productWorthAThread = std::size_t(1) << 18;

// part(row, rows, column, columns) over blocks of an m x n product of depth k, at once on the
// network's threads: blocks of rows when there are enough of them, else of columns.
void splitProduct(int m, int n, int k, const std::function<void(int, int, int, int)>& part)
{
    const std::size_t perRow = std::size_t(n) * std::size_t(std::max(1, k));
    constexpr int enoughRows = 32;
    if (m >= enoughRows) {
        forEachPart(std::size_t(m), std::max<std::size_t>(8, productWorthAThread / perRow),
                    [&](std::size_t first, std::size_t end) { part(int(first), int(end - first), 0, n); });
        return;
    }
    const std::size_t perColumn = std::size_t(m) * std::size_t(std::max(1, k));
    forEachPart(std::size_t(n), std::max<std::size_t>(16, productWorthAThread / perColumn),
                [&](std::size_t first, std::size_t end) { part(0, m, int(first), int(end - first)); });
}

std::size_t runningThreads()
{
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
         task.increment(error))
        ++count;
    return count;
}

// How many threads besides the caller could start now, up to wanted: a limit on processes
// (ulimit -u, a cgroup's pids.max) or no room for their stacks refuses the rest. OpenBLAS does
// not check the threads it starts and waits for a missing one for ever, so it is asked for no
// more than were started here, one kept spare for what other processes of the user start meanwhile.
unsigned startableThreads(unsigned wanted)
{
    const std::size_t before = runningThreads();
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    std::vector<std::thread> started;
    started.reserve(wanted);
    for (unsigned index = 0; index < wanted; ++index) {
        try {
            started.emplace_back([&] {
                std::unique_lock lock(mutex);
                released.wait(lock, [&] { return done; });
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    released.notify_all();
    for (std::thread& thread : started) thread.join();
    // A joined thread still counts against the limit until the kernel has released it, which it
    // does within moments; the threads are not offered before then.
    for (int wait = 0; wait < 1000 && runningThreads() > before; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return unsigned(started.size());
}

// erf(x) to within about 1.5e-7, without a call or a branch, so the GELU loop becomes vector code:
// the encoder takes some twenty million of them a window, which the library's erf, one call each,
// left scalar. Below 1, x P(x^2); above, 1 - e^(-x^2) Q(1/x) / x,
// which is 1 to within a float from 4 on. Both polynomials are least-squares fits on those ranges.
inline float errorFunction(float x)
{
    const float a = std::fabs(x);
    const float u = a * a;
    float p = -9.72833040e-6f;
    p = p * u + 1.12881504e-4f;
    p = p * u - 8.48726482e-4f;
    p = p * u + 5.22126133e-3f;
    p = p * u - 2.68655174e-2f;
    p = p * u + 1.12837841e-1f;
    p = p * u - 3.76126386e-1f;
    p = p * u + 1.12837917e+0f;
    const float near = a * p;
    const float t = std::min(std::max(a, 1.0f), 4.0f);
    const float s = 1.0f / t;
    float q = -4.86546675e-2f;
    q = q * s + 3.28548266e-1f;
    q = q * s - 9.82872718e-1f;
    q = q * s + 1.69315507e+0f;
    q = q * s - 1.79355266e+0f;
    q = q * s + 1.07998225e+0f;
    q = q * s - 1.51072946e-1f;
    q = q * s - 2.60433918e-1f;
    q = q * s - 1.76693511e-3f;
    q = q * s + 5.64251828e-1f;
    const float far = 1.0f - exponential(-t * t) * q * s;
    return std::copysign(a < 1.0f ? near : far, x);
}

}  // namespace

unsigned prepareMatrixThreads(unsigned threads)
{
    static std::mutex mutex;
    static unsigned prepared = 0;
    const std::lock_guard lock(mutex);
    threads = std::max(1u, threads);
    if (threads <= prepared) return threads;
    // OpenBLAS keeps a 128 MiB buffer per thread it runs a product on, and each thread besides the
    // caller gets a malloc arena of up to 128 MiB of address space as well; the rest is room for
    // the product below. A limit that holds fewer threads gets fewer, down to the caller alone.
    constexpr std::size_t perThread = std::size_t(128) << 20;
    constexpr std::size_t working = std::size_t(32) << 20;
    const std::size_t unmapped = unmappedAddressSpace();
    const std::size_t fitting =
        unmapped < perThread + working ? 0 : (unmapped - perThread - working) / (2 * perThread) + 1;
    // Threads prepared before keep their buffers, whatever room is left now.
    const unsigned fit = unsigned(std::min<std::size_t>(threads, std::max<std::size_t>(prepared, fitting)));
    if (fit == 0) throw std::bad_alloc();
    // The caller alone needs no thread started: the probe's would take an arena of address space
    // that the caller's buffer needs.
    const unsigned startable = fit > 1 ? std::min(fit, startableThreads(fit)) : 1u;
    const unsigned usable = fit > prepared ? std::max({1u, prepared, startable}) : fit;
    if (usable > prepared) {
        // OpenBLAS retries for ever when it finds no room for a buffer: a shortage is reported here.
        requireAddressSpace(std::size_t(usable - prepared) * perThread);
        // Every product runs on the calling thread, split over the network's own threads:
        // OpenBLAS's pool would spin for a tenth of a second after each product, on the CPUs
        // those threads need between products. Each thread gets its buffer on its first product,
        // so each is given one here, where a shortage still shows.
        blas().setThreads(1);
        setPartThreads(usable);
        constexpr int size = 512;
        const std::vector<float> a(std::size_t(size) * size, 1.0f);
        std::vector<float> c(a.size() * usable);
        forEachPart(usable, 1, [&](std::size_t first, std::size_t end) {
            for (std::size_t part = first; part < end; ++part)
                blas().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, size, size, size, 1.0f, a.data(), size,
                             a.data(), size, 0.0f, c.data() + part * a.size(), size);
        });
        prepared = usable;
    }
    return usable;
}

void setMatrixThreads(unsigned threads) { setPartThreads(threads); }

void multiplyTransposed(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k,
                        float scale, bool accumulate)
{
    const float beta = accumulate ? 1.0f : 0.0f;
    splitProduct(m, n, k, [&](int row, int rows, int column, int columns) {
        const float* from = a + std::size_t(row) * lda;
        float* to = c + std::size_t(row) * ldc + column;
        if (rows == 1) {
            // One row is a matrix-vector product; the BLAS reads b once, which is all this step costs.
            blas().sgemv(CblasRowMajor, CblasNoTrans, columns, k, scale, b + std::size_t(column) * ldb, ldb, from, 1,
                         beta, to, 1);
            return;
        }
        blas().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, columns, k, scale, from, lda,
                     b + std::size_t(column) * ldb, ldb, beta, to, ldc);
    });
}

void multiply(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k)
{
    splitProduct(m, n, k, [&](int row, int rows, int column, int columns) {
        const float* from = a + std::size_t(row) * lda;
        float* to = c + std::size_t(row) * ldc + column;
        if (rows == 1) {
            blas().sgemv(CblasRowMajor, CblasTrans, k, columns, 1.0f, b + column, ldb, from, 1, 0.0f, to, 1);
            return;
        }
        blas().sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, columns, k, 1.0f, from, lda, b + column, ldb,
                     0.0f, to, ldc);
    });
}

namespace {

// out (rows x outputs) = in W^T, added to what out holds when accumulate.
void productWith(const Linear& layer, const float* in, int rows, float* out, bool accumulate)
{
    if (layer.halves == nullptr) {
        multiplyTransposed(in, layer.inputs, layer.weight, layer.inputs, out, layer.outputs, rows, layer.outputs,
                           layer.inputs, 1.0f, accumulate);
        return;
    }
    if (rows <= rowsForHalfKernels) {
        forEachPart(std::size_t(layer.outputs), weightRowsWorthAThread, [&](std::size_t first, std::size_t end) {
            halfProducts(layer.halves, layer.inputs, first, end, in, rows, out, layer.outputs, accumulate);
        });
        return;
    }
    thread_local std::vector<float> converted;
    for (int first = 0; first < layer.outputs; first += convertedWeightRows) {
        const int block = std::min(convertedWeightRows, layer.outputs - first);
        converted.resize(std::size_t(block) * layer.inputs);
        halvesToFloats(layer.halves + std::size_t(first) * layer.inputs, converted.size(), converted.data());
        multiplyTransposed(in, layer.inputs, converted.data(), layer.inputs, out + first, layer.outputs, rows, block,
                           layer.inputs, 1.0f, accumulate);
    }
}

}  // namespace

void applyLinear(const Linear& layer, const float* in, int rows, float* out)
{
    if (layer.bias != nullptr) {
        for (int row = 0; row < rows; ++row)
            std::copy(layer.bias, layer.bias + layer.outputs, out + std::size_t(row) * layer.outputs);
    }
    productWith(layer, in, rows, out, layer.bias != nullptr);
}

void addLinear(const Linear& layer, const float* in, int rows, float* out)
{
    if (layer.bias != nullptr) {
        for (int row = 0; row < rows; ++row) {
            float* target = out + std::size_t(row) * layer.outputs;
            for (int i = 0; i < layer.outputs; ++i) target[i] += layer.bias[i];
        }
    }
    productWith(layer, in, rows, out, true);
}

void copyWeightRow(const Linear& layer, int row, float* out)
{
    const std::size_t offset = std::size_t(row) * layer.inputs;
    if (layer.halves != nullptr)
        halvesToFloats(layer.halves + offset, std::size_t(layer.inputs), out);
    else
        std::copy(layer.weight + offset, layer.weight + offset + layer.inputs, out);
}

void applyLayerNorm(const LayerNorm& norm, const float* in, int rows, int width, float* out)
{
    forEachPart(std::size_t(rows), rowsWorthAThread(width), [&](std::size_t first, std::size_t end) {
        for (std::size_t row = first; row < end; ++row) {
            const float* x = in + row * width;
            float* y = out + row * width;
            double sum = 0;
            for (int i = 0; i < width; ++i) sum += x[i];
            const float mean = float(sum / width);
            double squares = 0;
            for (int i = 0; i < width; ++i) squares += double(x[i] - mean) * (x[i] - mean);
            const float inverse = 1.0f / std::sqrt(float(squares / width) + 1e-5f);
            for (int i = 0; i < width; ++i) y[i] = (x[i] - mean) * inverse * norm.gain[i] + norm.bias[i];
        }
    });
}

namespace {

// The loops below spend the encoder's time between products: each is built twice, once for
// CPUs with AVX2, eight values at a time, and once for any x86-64. No FMA in the wide one: each
// value keeps the roundings of the other. Chosen at run time rather than by an ifunc, whose
// resolver runs before a sanitizer's runtime is ready.
bool wideLoops()
{
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

[[gnu::always_inline]] inline void geluLoop(float* values, std::size_t first, std::size_t end)
{
    constexpr float inverseRoot2 = 0.70710678118654752f;
    for (std::size_t i = first; i < end; ++i) values[i] = 0.5f * values[i] * (1.0f + errorFunction(values[i] * inverseRoot2));
}

[[gnu::always_inline]] inline void softmaxLoop(float* values, std::size_t first, std::size_t end, int columns, int ld)
{
    for (std::size_t row = first; row < end; ++row) {
        float* x = values + row * ld;
        // Lane-wise maximum and sum, so that the compiler can keep several in one register
        // without reordering a single running sum.
        constexpr int lanes = 8;
        float largest[lanes], sums[lanes] = {};
        std::fill(largest, largest + lanes, x[0]);
        int i = 0;
        for (; i + lanes <= columns; i += lanes)
            for (int lane = 0; lane < lanes; ++lane) largest[lane] = std::max(largest[lane], x[i + lane]);
        float top = *std::max_element(largest, largest + lanes);
        for (; i < columns; ++i) top = std::max(top, x[i]);
        for (i = 0; i < columns; ++i) x[i] = exponential(x[i] - top);
        for (i = 0; i + lanes <= columns; i += lanes)
            for (int lane = 0; lane < lanes; ++lane) sums[lane] += x[i + lane];
        float sum = 0;
        for (const float lane : sums) sum += lane;
        for (; i < columns; ++i) sum += x[i];
        const float inverse = 1.0f / sum;
        for (i = 0; i < columns; ++i) x[i] *= inverse;
    }
}

__attribute__((target("avx2"))) void wideGelu(float* values, std::size_t first, std::size_t end)
{
    geluLoop(values, first, end);
}

void narrowGelu(float* values, std::size_t first, std::size_t end) { geluLoop(values, first, end); }

__attribute__((target("avx2"))) void wideSoftmax(float* values, std::size_t first, std::size_t end, int columns, int ld)
{
    softmaxLoop(values, first, end, columns, ld);
}

void narrowSoftmax(float* values, std::size_t first, std::size_t end, int columns, int ld)
{
    softmaxLoop(values, first, end, columns, ld);
}

}  // namespace

void applyGelu(float* values, std::size_t count)
{
    const auto gelu = wideLoops() ? wideGelu : narrowGelu;
    forEachPart(count, valuesWorthAThread, [&](std::size_t first, std::size_t end) { gelu(values, first, end); });
}

void softmaxRows(float* values, int rows, int columns, int ld)
{
    const auto softmax = wideLoops() ? wideSoftmax : narrowSoftmax;
    forEachPart(std::size_t(rows), rowsWorthAThread(columns),
                [&](std::size_t first, std::size_t end) { softmax(values, first, end, columns, ld); });
}

}  // namespace ostrel::platform::whisper
