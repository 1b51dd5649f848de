#include "platform/linux/whisper/Kernels.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/system/AddressSpace.hpp"
#include "platform/linux/whisper/Blas.hpp"
#include "platform/linux/whisper/ParallelParts.hpp"

namespace ostrel::platform::whisper {

namespace {

// Below this many values a step stays on one thread.
constexpr std::size_t valuesWorthAThread = 1 << 15;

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

// ThreadSanitizer cannot see OpenBLAS's hand-offs between its own threads and takes the products'
// results for races, so under it the products run on the calling thread; our own parts still
// spread over every thread and stay checked.
unsigned blasThreadsFor(unsigned threads)
{
#if defined(__SANITIZE_THREAD__)
    (void)threads;
    return 1;
#else
    return threads;
#endif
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
    const unsigned usable = fit > prepared ? std::max({1u, prepared, std::min(fit, startableThreads(fit))}) : fit;
    if (usable > prepared) {
        // A product big enough that every thread takes part, so each allocates its buffer here.
        constexpr int size = 512;
        const std::vector<float> a(std::size_t(size) * size, 1.0f);
        std::vector<float> c(a.size());
        setMatrixThreads(usable);
        blas().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, size, size, size, 1.0f, a.data(), size, a.data(),
                     size, 0.0f, c.data(), size);
        prepared = usable;
    }
    return usable;
}

void setMatrixThreads(unsigned threads)
{
    // The library's setting is global: changed only when it differs, networks sharing one thread
    // count (the usual case) never reconfigure it while another thread's product runs.
    static std::atomic<unsigned> current{0};
    threads = std::max(1u, threads);
    if (current.exchange(threads) != threads) blas().setThreads(int(blasThreadsFor(threads)));
    setPartThreads(threads);
}

void multiplyTransposed(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k,
                        float scale, bool accumulate)
{
    const float beta = accumulate ? 1.0f : 0.0f;
    if (m == 1) {
        // One row is a matrix-vector product; the BLAS reads b once, which is all this step costs.
        blas().sgemv(CblasRowMajor, CblasNoTrans, n, k, scale, b, ldb, a, 1, beta, c, 1);
        return;
    }
    blas().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, scale, a, lda, b, ldb, beta, c, ldc);
}

void multiply(const float* a, int lda, const float* b, int ldb, float* c, int ldc, int m, int n, int k)
{
    if (m == 1) {
        blas().sgemv(CblasRowMajor, CblasTrans, k, n, 1.0f, b, ldb, a, 1, 0.0f, c, 1);
        return;
    }
    blas().sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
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

void applyGelu(float* values, std::size_t count)
{
    constexpr float inverseRoot2 = 0.70710678118654752f;
    forEachPart(count, valuesWorthAThread, [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) values[i] = 0.5f * values[i] * (1.0f + errorFunction(values[i] * inverseRoot2));
    });
}

void softmaxRows(float* values, int rows, int columns, int ld)
{
    forEachPart(std::size_t(rows), rowsWorthAThread(columns), [&](std::size_t first, std::size_t end) {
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
    });
}

}  // namespace ostrel::platform::whisper
