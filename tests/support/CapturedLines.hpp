#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/JobRunner.hpp"

namespace ostrel::testing {

// Keeps what a run of the built program printed, with its command line and exit, in a file of
// this test process under the build tree. A test that runs after every suite that starts the
// program checks each line against the protocol's schemas (tests/schema), so a test that runs the
// program is checked without doing anything. Runs of other programs (pactl, ldd) are not kept.
void recordProgramRun(const std::string& program, const std::vector<std::string>& arguments, const JobOutcome& outcome);

// The file this test process keeps its runs in, one JSON record a line.
std::filesystem::path capturedRunsFile();

}  // namespace ostrel::testing
