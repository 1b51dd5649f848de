#include "support/ProgramRunner.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/CapturedLines.hpp"

extern char** environ;

namespace ostrel::testing {

namespace {

// The program points its standard error at /dev/null before anything runs, so a sanitizer build
// would report into the void: each run sends the reports to files in a folder of its own, and
// any report found there after the run fails the test that ran it.
class SanitizerReports {
public:
    SanitizerReports()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-sanitizer.XXXXXX").string();
        if (mkdtemp(pattern.data()))
            folder_ = pattern;
        else
            ADD_FAILURE() << "no folder for sanitizer reports in " << pattern;
    }
    ~SanitizerReports()
    {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    SanitizerReports(const SanitizerReports&) = delete;
    SanitizerReports& operator=(const SanitizerReports&) = delete;

    // This process's environment with every sanitizer's options extended by the log path.
    std::vector<std::string> environment() const
    {
        std::vector<std::string> result;
        const std::string logPath = "log_path=" + (folder_ / "report").string();
        for (const char* option : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char* given = std::getenv(option);
            result.push_back(std::string(option) + "=" + (given && *given ? std::string(given) + ":" : "") + logPath);
        }
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view variable = *entry;
            if (!variable.starts_with("ASAN_OPTIONS=") && !variable.starts_with("UBSAN_OPTIONS=") &&
                !variable.starts_with("TSAN_OPTIONS="))
                result.emplace_back(variable);
        }
        return result;
    }

    void failOnAnyReport(const std::string& program) const
    {
        std::error_code error;
        for (const auto& report : std::filesystem::directory_iterator(folder_, error)) {
            std::ostringstream text;
            text << std::ifstream(report.path()).rdbuf();
            ADD_FAILURE() << program << " left a sanitizer report:\n" << text.str();
        }
    }

private:
    std::filesystem::path folder_;
};

// A program a test starts may use at most two of the CPUs it was given, picked by its pid so that
// parallel tests spread out: each sizes its speech engine's threads to the CPUs it may use, and a
// dozen tests at once each spinning a thread per CPU of the machine slowed every one of them tenfold.
// A test that narrowed the CPUs further keeps its own choice.
void keepToTwoProcessors()
{
    cpu_set_t given;
    if (sched_getaffinity(0, sizeof given, &given) != 0 || CPU_COUNT(&given) <= 2) return;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &given)) cpus.push_back(cpu);
    }
    const std::size_t first = std::size_t(getpid()) % cpus.size();
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[first], &two);
    CPU_SET(cpus[(first + 1) % cpus.size()], &two);
    sched_setaffinity(0, sizeof two, &two);
}

}  // namespace

JobOutcome runProgram(const std::string& path, const std::vector<std::string>& arguments, const JobOptions& options)
{
    const SanitizerReports reports;
    // Made before the fork: the child only points at it.
    const std::vector<std::string> environment = reports.environment();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    JobOutcome outcome = runJob(
        [&] {
            keepToTwoProcessors();
            execve(path.c_str(), argv.data(), envp.data());
            _exit(127);
        },
        options);
    reports.failOnAnyReport(path);
    recordProgramRun(path, arguments, outcome);
    return outcome;
}

}  // namespace ostrel::testing
