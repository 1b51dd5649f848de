/*
 * Locks the calling process down in a fixed order: check the kernel and thread count, give up new
 * privileges, build the ruleset from the rules, apply it, then deny sockets. The early checks come
 * first because the later steps cannot be undone.
 */
#include "platform/linux/sandbox/Confinement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

#include "platform/linux/sandbox/Landlock.hpp"
#include "platform/linux/sandbox/SocketFilter.hpp"

namespace ostrel::sandbox {

namespace {

bool isSingleThreaded()
{
    // The kernel lists one entry per thread here, so ".", ".." and a single id give 1. A listing
    // that cannot be opened counts as not single-threaded.
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    }
    closedir(tasks);
    return count == 1;
}

// A path that cannot be opened gets no rule: it stays out of reach, which only narrows the sandbox.
bool addRule(LandlockRuleset& ruleset, const ConfinementRule& rule)
{
    const int descriptor = open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (descriptor < 0) return true;
    const bool added = ruleset.allowBeneath(descriptor, rule.access);
    close(descriptor);
    return added;
}

}  // namespace

bool confine(const std::vector<ConfinementRule>& rules)
{
    const int abi = landlockABI();
    if (abi < minimumLandlockABI || !isSingleThreaded()) return false;
    // Must precede restrictSelf, which the kernel otherwise refuses to an unprivileged process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    const auto ruleset = LandlockRuleset::create(LandlockHandled::forABI(abi));
    if (!ruleset) return false;
    for (const auto& rule : rules) {
        if (!addRule(*ruleset, rule)) return false;
    }
    return ruleset->restrictSelf() && denySockets();
}

}  // namespace ostrel::sandbox
