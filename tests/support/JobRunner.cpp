/*
 * Runs a callable in a forked child and collects what it printed and how it ended. runJob makes
 * the pipes and forks; the child goes through runChild and leaves by _exit, while the parent hands
 * its pipe ends to a ChildSession. The session's run loop feeds input, drains output and watches
 * for the child's end or the deadline. An optional hook runs on a second thread against the same
 * session, so the two share state under one mutex, and a condition variable announces new output
 * and the end.
 */
#include "support/JobRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "runtime/StackThread.hpp"

namespace ostrel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Setting the descriptor to -1 makes a second call harmless; closing the old number again could
// hit a descriptor opened since.
void closeQuietly(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

void setNonBlocking(int fd, bool nonBlocking)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// The test process writes into pipes whose reader may be gone; that must be an EPIPE, not a death.
void ignoreBrokenPipes()
{
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Never returns: leaving by _exit skips the exit handlers, static destructors and stdio flushing
// that the child copied from the test process.
[[noreturn]] void runChild(const std::function<void()>& job, const JobOptions& options, int input, int output,
                           int error)
{
    // A group of its own lets a timeout kill the helpers the job started too. The parent makes the
    // same call, so the group exists whichever side runs first.
    setpgid(0, 0);
    // Ignored signals and the blocked mask are inherited across fork, so both are reset; SIGPIPE
    // in particular is ignored in the parent.
    for (int signalNumber : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) signal(signalNumber, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(error, STDERR_FILENO);
    // The originals must go, or the pipe would stay open after the job closes or redirects its
    // stream. A descriptor already numbered 0 to 2 is the stream itself and is kept.
    for (int fd : {input, output, error})
        if (fd > STDERR_FILENO) close(fd);
    if (options.beforeJob) options.beforeJob();
    // A driver of the test, not one of the job's threads: like the job's helpers it takes no
    // process-wide signal, so a stop signal the job observes cannot land on it.
    if (options.alongside && !startDetachedThread(8 << 20, options.alongside)) {
        writeAll(STDERR_FILENO, "the thread alongside the job could not start\n");
        _exit(70);
    }
    try {
        job();
    } catch (const std::exception& exception) {
        const std::string message = std::string("uncaught exception: ") + exception.what() + "\n";
        writeAll(STDERR_FILENO, message);
        _exit(70);
    } catch (...) {
        writeAll(STDERR_FILENO, "uncaught exception\n");
        _exit(70);
    }
    _exit(0);
}

// The parent's side of one run: the pipes, what came back so far, and the hook's view of it.
class ChildSession final : public RunningJob {
public:
    // Takes ownership of the three parent ends, which the destructor closes.
    ChildSession(pid_t pid, int input, int output, int error) : pid_(pid), input_(input), output_(output), error_(error)
    {
    }
    ~ChildSession() override
    {
        closeInput();
        closeQuietly(output_);
        closeQuietly(error_);
    }

    pid_t pid() const override { return pid_; }

    int input() const override
    {
        std::lock_guard lock(mutex_);
        return input_;
    }

    bool writeInput(std::string_view bytes) override
    {
        std::lock_guard lock(mutex_);
        return input_ >= 0 && writeAll(input_, bytes);
    }

    void closeInput() override
    {
        std::lock_guard lock(mutex_);
        closeQuietly(input_);
    }

    bool waitForOutput(std::string_view text) override
    {
        std::unique_lock lock(mutex_);
        // Searches everything printed so far, so text that came before the call counts. The check
        // is repeated after waking because the text may have arrived in the last output before the
        // end.
        changed_.wait(lock, [&] { return outcome_.standardOutput.find(text) != std::string::npos || ended_; });
        return outcome_.standardOutput.find(text) != std::string::npos;
    }

    JobOutcome run(const JobOptions& options)
    {
        const auto deadline = Clock::now() + options.timeout;
        // A pidfd becomes readable when the process ends, so one poll can wait for that and the
        // pipes together; -1 here selects the periodic check below.
        const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        // Draining reads until nothing is left, which would hang on a blocking pipe. Input is
        // non-blocking too, so a large standardInput cannot stall the loop while the child waits
        // for its own output to be read.
        setNonBlocking(output_, true);
        setNonBlocking(error_, true);
        setNonBlocking(input_, true);
        std::string_view pendingInput = options.standardInput;
        bool inputPhase = true;
        std::thread hook;
        bool childEnded = false;
        while (!childEnded) {
            // Reached once all input is written or given up. With no standardInput this happens
            // before the first poll; a child that ends earlier never gets its hook started.
            if (inputPhase && pendingInput.empty()) {
                inputPhase = false;
                // Back to blocking for the hook: writeAll would take a full non-blocking pipe for
                // a failure.
                setNonBlocking(input_, false);
                if (options.closeInput) closeInput();
                if (options.parent) hook = std::thread([this, &options] {
                    options.parent(*this);
                    closeInput();
                });
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                // The negative pid addresses the whole group; the second call covers a child that
                // is not in it. The child is not reaped yet, so its pid cannot have been reused.
                kill(-pid_, SIGKILL);
                kill(pid_, SIGKILL);
                outcome_.timedOut = true;
                break;
            }
            // A pipe at its end (the program points its standard error at /dev/null as it starts)
            // stays readable for ever: watched on, it would turn this loop into a spin that takes
            // a CPU from the program under test.
            pollfd watched[] = {{outputEnded_ ? -1 : output_, POLLIN, 0}, {errorEnded_ ? -1 : error_, POLLIN, 0},
                                {exited, POLLIN, 0}, {inputPhase ? input_ : -1, POLLOUT, 0}};
            // Without a pidfd the child's end is noticed by looking every few milliseconds.
            const int wait = exited >= 0 ? static_cast<int>(left.count()) : std::min(10, static_cast<int>(left.count()));
            if (poll(watched, 4, wait) < 0 && errno != EINTR) break;
            drain();
            siginfo_t info{};
            // WNOWAIT leaves the child unreaped for the waitpid below, and si_pid stays 0 while it
            // is still running.
            if ((watched[2].revents & POLLIN) ||
                (exited < 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == pid_))
                childEnded = true;
            if (inputPhase && (watched[3].revents & (POLLOUT | POLLERR | POLLHUP))) {
                // May take only part: of 100000 bytes, a pipe with room for 65536 leaves 34464 for
                // later rounds. When the reader is gone the rest is dropped, which ends the input
                // phase.
                const ssize_t written = write(input_, pendingInput.data(), pendingInput.size());
                if (written > 0)
                    pendingInput.remove_prefix(static_cast<std::size_t>(written));
                else if (written < 0 && errno != EAGAIN && errno != EINTR)
                    pendingInput = {};
            }
        }
        // Everything the child wrote before it ended is in the pipes now; a grandchild that
        // inherited them must not keep this run open.
        drain();
        {
            // Set after the last drain, so a waiter that sees the end also sees all the output
            // collected.
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        // Joined before waitpid: until the child is reaped its pid stays reserved, so a signal
        // from the hook cannot reach an unrelated process.
        if (hook.joinable()) hook.join();
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (exited >= 0) close(exited);
        std::lock_guard lock(mutex_);
        if (WIFEXITED(status)) outcome_.exitStatus = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
        return outcome_;
    }

private:
    // Empties both pipes as far as possible, holding the lock only while appending so that the
    // hook is not kept waiting during reads.
    void drain()
    {
        char buffer[65536];
        bool grew = false;
        const struct {
            int fd;
            std::string* target;
            bool* ended;
        } pipes[] = {{output_, &outcome_.standardOutput, &outputEnded_}, {error_, &outcome_.standardError, &errorEnded_}};
        for (auto [fd, target, ended] : pipes) {
            for (;;) {
                const ssize_t count = read(fd, buffer, sizeof buffer);
                if (count < 0 && errno == EINTR) continue;
                // Zero means every write end is closed; a negative count usually just means
                // nothing more for now.
                if (count == 0) *ended = true;
                if (count <= 0) break;
                std::lock_guard lock(mutex_);
                target->append(buffer, static_cast<std::size_t>(count));
                grew = true;
            }
        }
        if (grew) changed_.notify_all();
    }

    const pid_t pid_;
    // Guards what the hook's thread also uses: input_, ended_ and outcome_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int input_;
    int output_;
    int error_;
    bool ended_ = false;
    bool outputEnded_ = false;
    bool errorEnded_ = false;
    JobOutcome outcome_;
};

}  // namespace

// "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty line.
std::vector<std::string> JobOutcome::lines() const
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < standardOutput.size()) {
        const std::size_t end = standardOutput.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(standardOutput.substr(start));
            break;
        }
        result.push_back(standardOutput.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// On false, part of the bytes may already have been written.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

JobOutcome runJob(const std::function<void()>& job, const JobOptions& options)
{
    ignoreBrokenPipes();
    // Starting at -1 lets the cleanup tell which pipes were opened.
    int input[2] = {-1, -1}, output[2] = {-1, -1}, error[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0) {
        for (int fd : {input[0], input[1], output[0], output[1], error[0], error[1]})
            if (fd >= 0) close(fd);
        return {};
    }
    // The child inherits stdio buffers; what this process had buffered must not reach its pipes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // If the child kept the write end of its own input, it would never read end of input.
        for (int fd : {input[1], output[0], error[0]}) close(fd);
        runChild(job, options, input[0], output[1], error[1]);
    }
    // Held open here, the child's ends would keep output from reaching its end and hide that the
    // input's reader is gone.
    for (int fd : {input[0], output[1], error[1]}) close(fd);
    if (pid < 0) {
        for (int fd : {input[1], output[0], error[0]}) close(fd);
        return {};
    }
    setpgid(pid, pid);
    ChildSession session(pid, input[1], output[0], error[0]);
    return session.run(options);
}

}  // namespace ostrel::testing
