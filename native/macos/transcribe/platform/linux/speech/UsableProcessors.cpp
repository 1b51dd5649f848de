/*
 * Takes the smaller of two separate CPU counts: the affinity mask's and the tightest cgroup
 * quota's. The affinity side has a fallback and so yields at least 1, while the quota side may
 * yield nothing and then leaves the affinity count as it is. The quota text is parsed apart from
 * the reading of the files.
 */
#include "platform/linux/speech/UsableProcessors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/linux/speech/CgroupFiles.hpp"

namespace ostrel::platform {
namespace {

std::optional<unsigned> processorsFor(long long quota, long long period)
{
    // cgroup v1 writes a quota of -1 for no limit, which ends here as no value.
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Rounds up: 250000 over 100000 gives 3, and 50000 over 100000 gives 1.
    return unsigned(std::max<long long>(1, (quota + period - 1) / period));
}

unsigned affinityProcessors()
{
    // Masks larger than the default cpu_set_t exist on big machines: grow until the call fits.
    for (int cpus = CPU_SETSIZE; cpus <= 1 << 16; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        // Pid 0 asks for the calling thread's mask.
        const bool read = sched_getaffinity(0, size, set) == 0;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read) return unsigned(std::max(1, count));
        // EINVAL is how the kernel reports a buffer smaller than its own mask; a larger set would
        // not cure other errors.
        if (errno != EINVAL) break;
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<unsigned> quotaProcessors()
{
    std::optional<unsigned> tightest;
    for (const std::filesystem::path& folder : cgroupFolders("cpu")) {
        const std::optional<unsigned> processors = cgroupQuotaProcessors(
            contentsOf(folder / "cpu.max"), contentsOf(folder / "cpu.cfs_quota_us"), contentsOf(folder / "cpu.cfs_period_us"));
        // Quotas of nested groups hold together, so the smallest decides.
        if (processors && (!tightest || *processors < *tightest)) tightest = processors;
    }
    return tightest;
}

}  // namespace

std::optional<unsigned> cgroupQuotaProcessors(const std::string& cpuMax, const std::string& quotaMicroseconds,
                                              const std::string& periodMicroseconds)
{
    // Any text from cpu.max settles the answer, and the v1 values are then not looked at. "200000
    // 100000" splits at the space into quota and period and gives 2.
    if (!cpuMax.empty()) {
        const std::size_t space = cpuMax.find(' ');
        if (space == std::string::npos) return std::nullopt;
        const std::optional<long long> quota = numberIn(std::string_view(cpuMax).substr(0, space));
        const std::optional<long long> period = numberIn(std::string_view(cpuMax).substr(space + 1));
        if (!quota || !period) return std::nullopt;
        return processorsFor(*quota, *period);
    }
    const std::optional<long long> quota = numberIn(quotaMicroseconds);
    const std::optional<long long> period = numberIn(periodMicroseconds);
    if (!quota || !period) return std::nullopt;
    return processorsFor(*quota, *period);
}

unsigned usableProcessorCount()
{
    const unsigned allowed = affinityProcessors();
    const std::optional<unsigned> quota = quotaProcessors();
    return quota ? std::min(allowed, *quota) : allowed;
}

}  // namespace ostrel::platform
