#include "platform/linux/system/BlasLoading.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <cstddef>

#include "platform/linux/system/AddressSpace.hpp"

namespace ostrel::platform {
namespace {

// Above the size of Debian's OpenBLAS (kernels for every x86-64 generation) with LAPACK, gfortran
// and pocketsphinx's libraries, and of BLIS; plus the buffer OpenBLAS 0.3.28 and later maps as it
// loads (Debian builds it with 128 MiB).
constexpr std::size_t loadingRoom = (std::size_t(96) << 20) + (std::size_t(128) << 20);

bool narrowToOneProcessor(const cpu_set_t& processors)
{
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &processors)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    return false;
}

}  // namespace

void* openLibraryWithBlas(const char* path)
{
    requireAddressSpace(loadingRoom);
    // OpenBLAS sizes its pool by the loading thread's affinity: narrowed to one CPU, it starts
    // none. The affinity is the calling thread's own, so no other thread sees it.
    cpu_set_t saved;
    const bool narrowed = pthread_getaffinity_np(pthread_self(), sizeof saved, &saved) == 0 &&
                          narrowToOneProcessor(saved);
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (narrowed) pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
    return library;
}

}  // namespace ostrel::platform
