#include "support/ProgramRunner.hpp"

#include <unistd.h>

#include "support/CapturedLines.hpp"

namespace ostrel::testing {

JobOutcome runProgram(const std::string& path, const std::vector<std::string>& arguments, const JobOptions& options)
{
    JobOutcome outcome = runJob(
        [&] {
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(path.c_str()));
            for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        },
        options);
    recordProgramRun(path, arguments, outcome);
    return outcome;
}

}  // namespace ostrel::testing
