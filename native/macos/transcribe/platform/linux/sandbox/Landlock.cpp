/*
 * Wraps the raw Landlock system calls. The ABI number from the kernel selects the rights to
 * handle, those size and fill the attributes of a new ruleset, and path rules then open exceptions
 * until the ruleset is applied to the calling thread. The ruleset object owns its descriptor and
 * remembers what it handles, so that later rules can be trimmed to fit.
 */
#include "platform/linux/sandbox/Landlock.hpp"

#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace ostrel::sandbox {

namespace {

// The kernel's ruleset attribute grew with the ABI; the size handed over says which fields count.
struct RulesetAttributes {
    std::uint64_t handledAccessFilesystem;
    std::uint64_t handledAccessNetwork;
    std::uint64_t scoped;
};

constexpr std::uint64_t abiOneFilesystem = LandlockAccess::execute | LandlockAccess::writeFile |
    LandlockAccess::readFile | LandlockAccess::readDirectory | LandlockAccess::removeDirectory |
    LandlockAccess::removeFile | LandlockAccess::makeCharacterDevice | LandlockAccess::makeDirectory |
    LandlockAccess::makeRegularFile | LandlockAccess::makeSocket | LandlockAccess::makeFifo |
    LandlockAccess::makeBlockDevice | LandlockAccess::makeSymlink;

// Ends the structure after the last field in use: 8 bytes for ABI 3, 16 for ABI 4 and 24 for ABI
// 6.
std::size_t attributesSize(const LandlockHandled& handled)
{
    if (handled.scoped != 0) return sizeof(RulesetAttributes);
    if (handled.network != 0) return offsetof(RulesetAttributes, scoped);
    return offsetof(RulesetAttributes, handledAccessNetwork);
}

}  // namespace

// Rights add up with the version: ABI 3 gives filesystem bits 0 to 14 (0x7FFF), with network and
// scoped still zero.
LandlockHandled LandlockHandled::forABI(int abi)
{
    LandlockHandled handled;
    if (abi < 1) return handled;
    handled.filesystem = abiOneFilesystem;
    if (abi >= 2) handled.filesystem |= LandlockAccess::refer;
    if (abi >= 3) handled.filesystem |= LandlockAccess::truncate;
    if (abi >= 4) handled.network = LandlockAccess::bindTCP | LandlockAccess::connectTCP;
    if (abi >= 5) handled.filesystem |= LandlockAccess::ioctlDevice;
    if (abi >= 6) handled.scoped = LandlockAccess::scopeAbstractUnixSocket | LandlockAccess::scopeSignal;
    return handled;
}

int landlockABI()
{
    // With the version flag, a null attribute and size 0, this call returns the ABI number and
    // creates no descriptor.
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

std::shared_ptr<LandlockRuleset> LandlockRuleset::create(const LandlockHandled& handled)
{
    if (handled.filesystem == 0) return nullptr;
    const RulesetAttributes attributes{handled.filesystem, handled.network, handled.scoped};
    const long descriptor = syscall(SYS_landlock_create_ruleset, &attributes, attributesSize(handled), 0U);
    if (descriptor < 0) return nullptr;
    return std::shared_ptr<LandlockRuleset>(new LandlockRuleset(static_cast<int>(descriptor), handled));
}

LandlockRuleset::LandlockRuleset(int descriptor, const LandlockHandled& handled)
    : descriptor_(descriptor), handled_(handled)
{
}

LandlockRuleset::~LandlockRuleset()
{
    // Closing the descriptor does not lift a restriction already applied.
    close(descriptor_);
}

bool LandlockRuleset::allowBeneath(int descriptor, std::uint64_t access)
{
    struct stat status {};
    if (fstat(descriptor, &status) != 0) return false;
    // The kernel rejects a rule that names an unhandled right, or a folder right on a file. For
    // example, readOnly on a regular file shrinks from 0xC to 0x4, readFile alone.
    access &= handled_.filesystem;
    if (!S_ISDIR(status.st_mode)) access &= LandlockAccess::fileRights;
    // The kernel also refuses an empty rule; adding none leaves the handled rights denied, so this
    // counts as success.
    if (access == 0) return true;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = descriptor;
    return syscall(SYS_landlock_add_rule, descriptor_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) == 0;
}

bool LandlockRuleset::restrictSelf()
{
    return syscall(SYS_landlock_restrict_self, descriptor_, 0U) == 0;
}

}  // namespace ostrel::sandbox
