#include "platform/linux/whisper/Blas.hpp"

#include "platform/linux/whisper/AddressSpace.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <mutex>
#include <stdexcept>

namespace ostrel::platform::whisper {
namespace {

#if defined(OSTREL_WHISPER_BLIS)
using ThreadCount = long;  // BLIS's dim_t
constexpr const char* threadSetter = "bli_thread_set_num_threads";
#else
using ThreadCount = int;
constexpr const char* threadSetter = "openblas_set_num_threads";
#endif

void (*nativeSetThreads)(ThreadCount) = nullptr;
void setThreads(int threads) { nativeSetThreads(threads); }

// OpenBLAS sizes the thread pool it starts on loading by the loading thread's affinity: narrowed to
// one CPU, it starts none. The affinity is the calling thread's own, so no other thread sees it.
void* openWithOneProcessor(const char* path)
{
    cpu_set_t saved;
    const bool narrowed = pthread_getaffinity_np(pthread_self(), sizeof saved, &saved) == 0 && [&] {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &saved)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
        }
        return false;
    }();
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (narrowed) pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
    return library;
}

BlasFunctions loaded;

// Above the size of Debian's OpenBLAS (kernels for every x86-64 generation) and of BLIS.
constexpr std::size_t libraryRoom = std::size_t(96) << 20;

}  // namespace

const BlasFunctions* loadBlas()
{
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        // A library that cannot be mapped for lack of address space is not a missing one; the
        // check throws, and the next call tries again.
        requireAddressSpace(libraryRoom);
        void* library = openWithOneProcessor(OSTREL_WHISPER_BLAS_LIBRARY);
        if (library == nullptr) return;
        loaded.sgemm = reinterpret_cast<decltype(&cblas_sgemm)>(dlsym(library, "cblas_sgemm"));
        loaded.sgemv = reinterpret_cast<decltype(&cblas_sgemv)>(dlsym(library, "cblas_sgemv"));
        nativeSetThreads = reinterpret_cast<void (*)(ThreadCount)>(dlsym(library, threadSetter));
        loaded.setThreads = setThreads;
        available = loaded.sgemm != nullptr && loaded.sgemv != nullptr && nativeSetThreads != nullptr;
    });
    return available ? &loaded : nullptr;
}

const BlasFunctions& blas()
{
    const BlasFunctions* functions = loadBlas();
    // Only reached without a network, whose opening checks for the library first.
    if (functions == nullptr) throw std::runtime_error("the BLAS library is not installed");
    return *functions;
}

}  // namespace ostrel::platform::whisper
