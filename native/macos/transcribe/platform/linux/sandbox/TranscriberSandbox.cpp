#include "platform/linux/sandbox/TranscriberSandbox.hpp"

#include <pwd.h>
#include <unistd.h>

#include "output/JsonLine.hpp"
#include "platform/linux/sandbox/Landlock.hpp"

namespace ostrel::sandbox {

namespace {

// From the user database, never the environment: whoever starts the copy cannot move its folder.
std::optional<std::string> userHome()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

}  // namespace

std::string transcriberScratchFolder(const std::string& home)
{
    std::string folder = home;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder == "/") folder.clear();
    return folder + OSTREL_TRANSCRIBER_SCRATCH_FOLDER;
}

std::vector<ConfinementRule> transcriberRules(const std::optional<std::string>& home, const std::string& modelRoot)
{
    std::vector<ConfinementRule> rules{
        {modelRoot, LandlockAccess::readOnly},
    };
    if (home) rules.push_back({transcriberScratchFolder(*home), LandlockAccess::readOnly});
    return rules;
}

void confineTranscriberOrFail(const std::string& modelRoot)
{
    if (!confine(transcriberRules(userHome(), modelRoot))) {
        fail(Failure::unsupportedOS, "This system cannot sandbox the transcriber's copy.");
    }
}

}  // namespace ostrel::sandbox
