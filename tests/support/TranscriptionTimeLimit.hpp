#pragma once

#include <chrono>
#include <string>

namespace ostrel::testing {

// A file transcription stops itself after 30 s unless told otherwise, which is a matter of how
// fast the machine is. Tests about the words give it this limit instead, one that a sanitized
// build on two busy cores keeps, so only a hang fails them; the limit itself is tested apart, on
// the simulated engine. The harness waits a minute longer, so a slow run still ends with the
// program's own answer rather than a kill.
inline const std::string generousTimeout = "300";
inline constexpr std::chrono::seconds generousWait{360};

}  // namespace ostrel::testing
