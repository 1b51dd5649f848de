#include "platform/linux/whisper/Blas.hpp"

#include "platform/linux/system/BlasLoading.hpp"

#include <dlfcn.h>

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

BlasFunctions loaded;

}  // namespace

const BlasFunctions* loadBlas()
{
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        // A library that cannot be mapped for lack of address space is not a missing one; the
        // loading throws, and the next call tries again.
        void* library = openLibraryWithBlas(OSTREL_WHISPER_BLAS_LIBRARY);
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
