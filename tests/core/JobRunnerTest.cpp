/*
 * Checks the helpers that the other tests rely on to run code in a process of its own. runJob
 * executes a function in a child whose standard streams are pipes, and runProgram does the like
 * for an executable. JobOptions decides the input, the time limit and the hooks, and JobOutcome
 * brings back the output, the exit status, the ending signal and whether the limit was hit. The
 * tests cover ordinary ends, signals, hangs and the environment that a child receives.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/JobRunner.hpp"
#include "support/ProgramRunner.hpp"

namespace ostrel::testing {
namespace {

TEST(JobRunner, CapturesBothStreamsAndTheExitStatus)
{
    const JobOutcome outcome = runJob([] {
        // The last line has no newline and must still be returned as a line.
        writeAll(STDOUT_FILENO, "one\ntwo\nthree");
        writeAll(STDERR_FILENO, "complaint");
        // _exit leaves out the exit handlers and stream buffers that the child has inherited from
        // the test process.
        _exit(3);
    });
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(outcome.standardError, "complaint");
    EXPECT_EQ(outcome.exitStatus, 3);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_FALSE(outcome.timedOut);
}

TEST(JobRunner, AJobThatReturnsExitsZeroAndAnEscapingExceptionIsVisible)
{
    EXPECT_EQ(runJob([] {}).exitStatus, 0);
    const JobOutcome thrown = runJob([] { throw std::runtime_error("boom"); });
    // A job that simply returns gives 0, so 70 tells an escaped exception apart from a normal end.
    EXPECT_EQ(thrown.exitStatus, 70);
    EXPECT_EQ(thrown.standardError, "uncaught exception: boom\n");
}

TEST(JobRunner, FeedsStandardInputLargerThanAPipeAndThenEndsIt)
{
    // 1 << 20 is 1048576 bytes, while a Linux pipe holds 64 KiB by default. The runner has to go
    // on writing while the job reads.
    const std::string input(1 << 20, 'x');
    const JobOutcome outcome = runJob(
        [] {
            std::size_t total = 0;
            char buffer[4096];
            // read gives 0 only when the write end is closed, so the count is printed only if the
            // runner really ends the input.
            for (ssize_t count; (count = read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) total += count;
            writeAll(STDOUT_FILENO, std::to_string(total));
        },
        {.standardInput = input});
    EXPECT_EQ(outcome.standardOutput, std::to_string(input.size()));
}

TEST(JobRunner, TheParentHookCanWaitForOutputSignalAndWriteMoreInput)
{
    JobOptions options;
    options.closeInput = false;
    // The hook runs in the test process while the job is alive. Each step waits for the output
    // that proves the job is ready for it, and the signal comes last because it would otherwise
    // cut off the second line.
    options.parent = [](RunningJob& job) {
        ASSERT_TRUE(job.waitForOutput("ready\n"));
        ASSERT_TRUE(job.writeInput("more"));
        job.closeInput();
        ASSERT_TRUE(job.waitForOutput("got more\n"));
        kill(job.pid(), SIGTERM);
    };
    const JobOutcome outcome = runJob(
        [] {
            writeAll(STDOUT_FILENO, "ready\n");
            std::string input;
            char buffer[64];
            for (ssize_t count; (count = read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) input.append(buffer, count);
            writeAll(STDOUT_FILENO, "got " + input + "\n");
            // Keeps the job alive, so that SIGTERM is what ends it.
            pause();
        },
        options);
    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{"ready", "got more"}));
    EXPECT_EQ(outcome.signal, SIGTERM);
    // A job ended by a signal has no exit status, which is reported as -1.
    EXPECT_EQ(outcome.exitStatus, -1);
}

TEST(JobRunner, AHangIsKilledAndReportedAsTimedOut)
{
    const JobOutcome outcome = runJob([] { pause(); }, {.timeout = std::chrono::milliseconds(200)});
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, SIGKILL);
}

TEST(JobRunner, AGrandchildHoldingThePipesDoesNotKeepTheRunOpen)
{
    const JobOutcome outcome = runJob([] {
        // The grandchild inherits the write ends of the pipes and holds them for five seconds
        // after the job has ended, so end of file on them comes late.
        if (fork() == 0) {
            sleep(5);
            _exit(0);
        }
        writeAll(STDOUT_FILENO, "parent done\n");
        _exit(0);
    });
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.standardOutput, "parent done\n");
}

TEST(JobRunner, TheJobStartsWithWhatTheChildWasPreparedWith)
{
    JobOptions options;
    // A limit rather than a timer, which a busy machine would see run down before the job reads it.
    options.beforeJob = [] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 77;
        setrlimit(RLIMIT_NOFILE, &limit);
    };
    const JobOutcome outcome = runJob([] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        writeAll(STDOUT_FILENO, std::to_string(limit.rlim_cur));
        _exit(0);
    }, options);
    EXPECT_EQ(outcome.standardOutput, "77");
}

// A program whose standard error goes nowhere still has its sanitizer reports seen: each run
// points every sanitizer at a log folder of its own, and a report there fails the test.
TEST(ProgramRunner, ASanitizerReportOfTheProgramFailsTheTest)
{
    // The shell expansion removes everything up to the last log_path=, leaving the path. The
    // script then writes to that path with its process id appended, which is how sanitizers name
    // their reports.
    const std::string writeReport = R"(log=${ASAN_OPTIONS##*log_path=}; echo "heap-use-after-free" >"$log.$$")";
    // runProgram itself must raise the failure. The macro catches it and passes only if its
    // message contains the given text.
    EXPECT_NONFATAL_FAILURE(runProgram("/bin/sh", {"-c", writeReport}), "heap-use-after-free");
}

TEST(ProgramRunner, SanitizerOptionsGivenToTheTestsAreKept)
{
    // The text is copied because setenv may invalidate the pointer. Afterwards saved only tells
    // whether the variable was set at all.
    const char* saved = std::getenv("UBSAN_OPTIONS");
    const std::string previous = saved ? saved : "";
    setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
    const JobOutcome printed = runProgram("/bin/sh", {"-c", R"(echo "$ASAN_OPTIONS"; echo "$UBSAN_OPTIONS")"});
    // Restored before any assertion can leave the test, so that later tests do not inherit the
    // changed options. An unset variable is removed again, not left empty.
    if (saved)
        setenv("UBSAN_OPTIONS", previous.c_str(), 1);
    else
        unsetenv("UBSAN_OPTIONS");
    const std::vector<std::string> lines = printed.lines();
    ASSERT_EQ(lines.size(), 2u) << printed.standardOutput;
    // Options that were already set may come before the log path, so the search runs from the end.
    const std::string logPath = lines[0].substr(lines[0].rfind("log_path="));
    EXPECT_TRUE(logPath.ends_with("/report")) << lines[0];
    // The given options stay in front, the log path is joined on with a colon, and both sanitizers
    // get the same path.
    EXPECT_EQ(lines[1], "print_stacktrace=1:" + logPath);
}

}  // namespace
}  // namespace ostrel::testing
