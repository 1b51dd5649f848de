#pragma once

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

class RunningJob;

// What the parent does while the child runs: a callable taking the child's pid, or one taking the
// RunningJob for more control (its standard input, waiting for output).
class ParentHook {
public:
    ParentHook() = default;
    template <std::invocable<pid_t> Hook>
    ParentHook(Hook hook);
    template <std::invocable<RunningJob&> Hook>
    ParentHook(Hook hook) : hook_(std::move(hook))
    {
    }

    explicit operator bool() const { return static_cast<bool>(hook_); }
    void operator()(RunningJob& job) const { hook_(job); }

private:
    std::function<void(RunningJob&)> hook_;
};

// The parent's view of a child that is still running; only valid inside the parent hook.
class RunningJob {
public:
    virtual ~RunningJob() = default;
    virtual pid_t pid() const = 0;
    // The write end of the child's standard input, or -1 once it is closed.
    virtual int input() const = 0;
    // Writes to the child's standard input; false once it is closed or the child stopped reading.
    virtual bool writeInput(std::string_view bytes) = 0;
    // Closes the child's standard input so that it reads end of input.
    virtual void closeInput() = 0;
    // Blocks until the child's standard output contains the text; false when the child ended
    // or was killed first.
    virtual bool waitForOutput(std::string_view text) = 0;
};

template <std::invocable<pid_t> Hook>
ParentHook::ParentHook(Hook hook) : hook_([hook = std::move(hook)](RunningJob& job) mutable { hook(job.pid()); })
{
}

struct JobOptions {
    // Written to the child's standard input before the parent hook starts.
    std::string standardInput{};
    // Close the child's standard input once standardInput is written; otherwise it stays open
    // until the parent hook returns or closes it (without a hook, until the child ends).
    bool closeInput = true;
    // Runs in the child before the job, its standard streams in place: limits or rights to
    // start the job with.
    std::function<void()> beforeJob{};
    // Runs in the child on a thread of its own while the job runs, e.g. to drive a simulator.
    std::function<void()> alongside{};
    // Runs in the parent on a thread of its own while the child runs: send signals, write input.
    ParentHook parent{};
    // The child (and its process group) is killed after this; a hang is a failure, not a pass.
    std::chrono::milliseconds timeout{30000};
};

struct JobOutcome {
    std::string standardOutput;
    std::string standardError;
    int exitStatus = -1;  // -1 when the child did not exit normally
    int signal = 0;       // the terminating signal, if any
    bool timedOut = false;

    // Standard output split on '\n', without the line feeds; an unterminated tail is kept.
    std::vector<std::string> lines() const;
};

// Runs the job in a forked child whose fds 0, 1 and 2 are pipes to this process. A job that
// returns ends the child with status 0; an escaping exception is reported on the child's
// standard error and ends it with status 70.
JobOutcome runJob(const std::function<void()>& job, const JobOptions& options = {});

// Writes all of the bytes to the descriptor, retrying short writes and EINTR.
bool writeAll(int fd, std::string_view bytes);

}  // namespace ostrel::testing
