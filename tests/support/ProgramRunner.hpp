#pragma once

#include <string>
#include <vector>

#include "support/JobRunner.hpp"

namespace ostrel::testing {

// Runs the program at path with the arguments in a child whose fds 0, 1 and 2 are pipes to this
// process, exactly as a desktop application would start it. Options work as for runJob.
JobOutcome runProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const JobOptions& options = {});

}  // namespace ostrel::testing
