/*
 * Works out how much address space the process may still map, by subtracting what it has mapped
 * from its soft limit.
 */
#include "platform/linux/system/AddressSpace.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>

namespace ostrel::platform {
namespace {

// The first number in statm is the total mapped size in pages. If it cannot be read the result is
// 0, and the whole limit counts as free.
std::size_t mappedBytes()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return 0;
    unsigned long pages = 0;
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
    return std::size_t(pages) * std::size_t(sysconf(_SC_PAGESIZE));
}

}  // namespace

std::size_t unmappedAddressSpace()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const std::size_t mapped = mappedBytes();
    // The limit may lie below what is already mapped, where the unsigned subtraction would wrap.
    return mapped < limit.rlim_cur ? std::size_t(limit.rlim_cur) - mapped : 0;
}

void requireAddressSpace(std::size_t bytes)
{
    if (unmappedAddressSpace() < bytes) throw std::bad_alloc();
}

}  // namespace ostrel::platform
