/*
 * Turns the home folder and the model folders into read-only rules and hands them to confine,
 * going to fail when that returns false. Building the rules changes nothing in the process, so it
 * can be done without confining it.
 */
#include "platform/linux/sandbox/TranscriberSandbox.hpp"

#include "output/JsonLine.hpp"
#include "platform/linux/sandbox/Landlock.hpp"

namespace ostrel::sandbox {

std::string transcriberScratchFolder(const std::string& home)
{
    // Works on a copy, from which all trailing slashes go: "/home/a//" becomes "/home/a", and "/"
    // becomes empty, leaving the constant alone.
    std::string folder = home;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder + OSTREL_TRANSCRIBER_SCRATCH_FOLDER;
}

std::vector<ConfinementRule> transcriberRules(const std::string& home, const std::vector<std::string>& modelFolders)
{
    std::vector<ConfinementRule> rules;
    for (const std::string& folder : modelFolders) rules.push_back({folder, LandlockAccess::readOnly});
    // A relative home would name a folder that depends on where the copy was started.
    if (!home.empty() && home.front() == '/') rules.push_back({transcriberScratchFolder(home), LandlockAccess::readOnly});
    return rules;
}

void confineTranscriberOrFail(platform::SystemServices& system, const std::vector<std::string>& modelFolders)
{
    if (!confine(transcriberRules(system.homeDirectory(), modelFolders))) {
        fail(Failure::unsupportedOS, "This system cannot sandbox the transcriber's copy.");
    }
}

}  // namespace ostrel::sandbox
