/*
 * Works out memory headroom from proc files, cgroup files and rlimits. memoryHeadroom folds
 * MemAvailable and the headroom of each cgroup folder into one smallest figure, then derives the
 * two rlimit figures from the process's own status. A source without a usable number yields no
 * value and drops out, rather than counting as zero.
 */
#include "platform/linux/speech/UsableMemory.hpp"

#include <sys/resource.h>

#include <sstream>

#include "platform/linux/speech/CgroupFiles.hpp"

namespace ostrel::platform {
namespace {

// A missing candidate changes nothing, and the first real one replaces an empty tightest.
void keepTightest(std::optional<std::uint64_t>& tightest, std::optional<std::uint64_t> candidate)
{
    if (candidate && (!tightest || *candidate < *tightest)) tightest = candidate;
}

// A "Name:   123 kB" line of a proc file, in bytes.
std::optional<std::uint64_t> kibibyteField(const std::string& text, const std::string& name)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Matches only at the start of a line; the callers' names include the colon, so a longer
        // field name cannot match.
        if (line.compare(0, name.size(), name) != 0) continue;
        const std::optional<long long> kibibytes = numberIn(std::string_view(line).substr(name.size()));
        if (!kibibytes || *kibibytes < 0) return std::nullopt;
        return std::uint64_t(*kibibytes) * 1024;
    }
    return std::nullopt;
}

// What an rlimit leaves above what the process already holds of it.
std::optional<std::uint64_t> rlimitHeadroom(int resource, std::optional<std::uint64_t> used)
{
    rlimit limit{};
    // Without a known usage there is no headroom to state, so that case ends like an unlimited
    // resource.
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || !used) return std::nullopt;
    // The values are unsigned: usage above the limit must give 0, not wrap to a huge headroom.
    return limit.rlim_cur > *used ? limit.rlim_cur - *used : 0;
}

}  // namespace

std::optional<std::uint64_t> availableInMeminfo(const std::string& meminfo)
{
    return kibibyteField(meminfo, "MemAvailable:");
}

std::optional<std::uint64_t> cgroupMemoryHeadroom(const std::string& limit, const std::string& usage)
{
    const std::optional<long long> most = numberIn(limit);
    const std::optional<long long> used = numberIn(usage);
    if (!most || !used || *most < 0 || *used < 0) return std::nullopt;
    return *most > *used ? std::uint64_t(*most - *used) : 0;
}

MemoryHeadroom memoryHeadroom()
{
    MemoryHeadroom headroom;
    headroom.resident = availableInMeminfo(contentsOf("/proc/meminfo"));
    for (const std::filesystem::path& folder : cgroupFolders("memory")) {
        // Both the v2 and the v1 file names are tried in each folder; the pair that does not exist
        // there adds nothing.
        keepTightest(headroom.resident, cgroupMemoryHeadroom(contentsOf(folder / "memory.max"), contentsOf(folder / "memory.current")));
        keepTightest(headroom.resident, cgroupMemoryHeadroom(contentsOf(folder / "memory.limit_in_bytes"),
                                                             contentsOf(folder / "memory.usage_in_bytes")));
    }
    const std::string status = contentsOf("/proc/self/status");
    // Each rlimit is paired with the status field that counts the same memory: VmSize for
    // RLIMIT_AS, VmData for RLIMIT_DATA.
    headroom.addressSpace = rlimitHeadroom(RLIMIT_AS, kibibyteField(status, "VmSize:"));
    headroom.data = rlimitHeadroom(RLIMIT_DATA, kibibyteField(status, "VmData:"));
    return headroom;
}

}  // namespace ostrel::platform
