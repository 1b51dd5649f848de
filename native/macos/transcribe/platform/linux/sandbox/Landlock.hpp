#pragma once

// The kernel's Landlock interface. glibc has no wrappers and the installed kernel headers may be
// older than the running kernel, so the rights are spelled out here with the kernel's own values.

#include <cstdint>
#include <memory>

namespace ostrel::sandbox {

namespace LandlockAccess {
// Filesystem rights.
inline constexpr std::uint64_t execute = 1ULL << 0;
inline constexpr std::uint64_t writeFile = 1ULL << 1;
inline constexpr std::uint64_t readFile = 1ULL << 2;
inline constexpr std::uint64_t readDirectory = 1ULL << 3;
inline constexpr std::uint64_t removeDirectory = 1ULL << 4;
inline constexpr std::uint64_t removeFile = 1ULL << 5;
inline constexpr std::uint64_t makeCharacterDevice = 1ULL << 6;
inline constexpr std::uint64_t makeDirectory = 1ULL << 7;
inline constexpr std::uint64_t makeRegularFile = 1ULL << 8;
inline constexpr std::uint64_t makeSocket = 1ULL << 9;
inline constexpr std::uint64_t makeFifo = 1ULL << 10;
inline constexpr std::uint64_t makeBlockDevice = 1ULL << 11;
inline constexpr std::uint64_t makeSymlink = 1ULL << 12;
inline constexpr std::uint64_t refer = 1ULL << 13;           // ABI 2
inline constexpr std::uint64_t truncate = 1ULL << 14;        // ABI 3
inline constexpr std::uint64_t ioctlDevice = 1ULL << 15;     // ABI 5
// The rights a rule on a single file (not a folder) may carry.
inline constexpr std::uint64_t fileRights = execute | writeFile | readFile | truncate | ioctlDevice;
inline constexpr std::uint64_t readOnly = readFile | readDirectory;

// Network rights (ABI 4).
inline constexpr std::uint64_t bindTCP = 1ULL << 0;
inline constexpr std::uint64_t connectTCP = 1ULL << 1;

// Scopes (ABI 6): no abstract Unix socket and no signal reaches outside the sandbox.
inline constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0;
inline constexpr std::uint64_t scopeSignal = 1ULL << 1;
}  // namespace LandlockAccess

// What a ruleset handles, and so denies unless a rule allows it.
struct LandlockHandled {
    std::uint64_t filesystem = 0;
    std::uint64_t network = 0;
    std::uint64_t scoped = 0;

    // Every right this program knows that the kernel of that ABI version knows too.
    static LandlockHandled forABI(int abi);
};

// The running kernel's Landlock ABI version; 0 when Landlock is missing or disabled.
int landlockABI();

// A ruleset being built. Rules only ever widen what it allows; restrictSelf applies it to the
// calling thread and every thread and process it starts afterwards, for good.
class LandlockRuleset {
public:
    // No value when the kernel refuses the ruleset.
    static std::shared_ptr<LandlockRuleset> create(const LandlockHandled& handled);
    ~LandlockRuleset();
    LandlockRuleset(const LandlockRuleset&) = delete;
    LandlockRuleset& operator=(const LandlockRuleset&) = delete;

    const LandlockHandled& handled() const { return handled_; }
    // Allows the rights on the file or the folder tree the descriptor (preferably O_PATH) names.
    // Rights the ruleset does not handle, or that a single file cannot carry, are left out.
    bool allowBeneath(int descriptor, std::uint64_t access);
    // Needs no_new_privs (or CAP_SYS_ADMIN) already set.
    bool restrictSelf();

private:
    LandlockRuleset(int descriptor, const LandlockHandled& handled);

    int descriptor_;
    LandlockHandled handled_;
};

}  // namespace ostrel::sandbox
