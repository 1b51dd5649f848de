#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sandbox/Confinement.hpp"

namespace ostrel::sandbox {

// The folder into which the application places the audio for the transcriber's copy: a fixed
// path under the user's home folder.
std::string transcriberScratchFolder(const std::string& home);

// What the transcriber's copy may reach once confined: the scratch folder and the speech model,
// read-only, and the few system files the program still loads. Nothing is writable. Without a
// home folder there is no scratch folder to read.
std::vector<ConfinementRule> transcriberRules(const std::optional<std::string>& home, const std::string& modelRoot);

// Confines the process as the transcriber's copy before it touches any input. When that cannot be
// done, prints the failure line and exits 1: the copy never runs a job unconfined.
void confineTranscriberOrFail(const std::string& modelRoot);

}  // namespace ostrel::sandbox
