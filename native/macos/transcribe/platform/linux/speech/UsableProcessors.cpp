#include "platform/linux/speech/UsableProcessors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace ostrel::platform {
namespace {

std::string contentsOf(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::optional<long long> numberIn(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::optional<unsigned> processorsFor(long long quota, long long period)
{
    if (quota <= 0 || period <= 0) return std::nullopt;
    return unsigned(std::max<long long>(1, (quota + period - 1) / period));
}

unsigned affinityProcessors()
{
    // Masks larger than the default cpu_set_t exist on big machines: grow until the call fits.
    for (int cpus = CPU_SETSIZE; cpus <= 1 << 16; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, size, set) == 0;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read) return unsigned(std::max(1, count));
        if (errno != EINVAL) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// The folders of this process's cgroups, each with every ancestor up to its mount: a quota on a
// parent caps the children too. A folder that cannot be read (a namespace hiding it, a sandbox)
// simply has no quota to offer.
std::optional<unsigned> quotaProcessors()
{
    const std::filesystem::path mount = "/sys/fs/cgroup";
    std::optional<unsigned> tightest;
    const auto consider = [&](std::optional<unsigned> processors) {
        if (processors && (!tightest || *processors < *tightest)) tightest = processors;
    };
    std::istringstream lines(contentsOf("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        // "0::/user.slice" (v2) or "4:cpu,cpuacct:/docker/…" (v1).
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::filesystem::path group = std::filesystem::path(line.substr(second + 1)).relative_path();
        std::filesystem::path base;
        if (controllers.empty()) {
            base = std::filesystem::exists(mount / "cgroup.controllers") ? mount : mount / "unified";
        } else {
            std::istringstream names(controllers);
            bool hasCpu = false;
            for (std::string name; std::getline(names, name, ',');) hasCpu = hasCpu || name == "cpu";
            if (!hasCpu) continue;
            base = mount / controllers;
            if (!std::filesystem::exists(base)) base = mount / "cpu";
        }
        for (;; group = group.parent_path()) {
            const std::filesystem::path folder = base / group;
            consider(cgroupQuotaProcessors(contentsOf(folder / "cpu.max"), contentsOf(folder / "cpu.cfs_quota_us"),
                                           contentsOf(folder / "cpu.cfs_period_us")));
            if (group.empty()) break;
        }
    }
    return tightest;
}

}  // namespace

std::optional<unsigned> cgroupQuotaProcessors(const std::string& cpuMax, const std::string& quotaMicroseconds,
                                              const std::string& periodMicroseconds)
{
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
