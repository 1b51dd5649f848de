#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::sandbox {

// Rights on a file or a folder tree.
struct ConfinementRule {
    std::string path;
    std::uint64_t access = 0;
};

// ABI 3 is the first whose rulesets deny truncating a file; below it a confined process could
// still empty any file its user may write.
inline constexpr int minimumLandlockABI = 3;

// Confines the calling process for good: no new privileges, then a Landlock ruleset that handles
// every right the kernel knows and allows only the rules' rights, then no sockets at all. A rule
// whose path cannot be opened is skipped, so it stays out of reach. Descriptors already open
// (standard output) keep working. False when the kernel has no Landlock or one older than
// minimumLandlockABI, or when other threads already run (Landlock confines only the calling
// thread and what it starts later): nothing is confined then.
bool confine(const std::vector<ConfinementRule>& rules);

}  // namespace ostrel::sandbox
