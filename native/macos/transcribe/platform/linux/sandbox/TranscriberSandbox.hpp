#pragma once

#include <string>
#include <vector>

#include "platform/SystemServices.hpp"
#include "platform/linux/sandbox/Confinement.hpp"

namespace ostrel::sandbox {

// The folder into which the application places the audio for the transcriber's copy: a fixed
// path under the user's home folder.
std::string transcriberScratchFolder(const std::string& home);

// What the transcriber's copy may reach once confined: the scratch folder and the speech model
// folders, read-only, and nothing else: its shared libraries are loaded before it confines itself and it
// loads none later. Nothing is writable. Without a home folder (an empty one) there is no scratch
// folder to read.
std::vector<ConfinementRule> transcriberRules(const std::string& home, const std::vector<std::string>& modelFolders);

// Confines the process as the transcriber's copy before it touches any input; the home folder
// comes from the user database, so whoever starts the copy cannot move the folder it may read.
// When confinement cannot be applied, prints the failure line and exits 1: the copy never runs a
// job unconfined.
void confineTranscriberOrFail(platform::SystemServices& system, const std::vector<std::string>& modelFolders);

}  // namespace ostrel::sandbox
