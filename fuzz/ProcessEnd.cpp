#include "ProcessEnd.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace ostrel::fuzz {

namespace {

struct ProcessEnded {
    int status;
};

thread_local bool running = false;

// Standard output goes to a file in memory, emptied before every run.
int capturedOutput()
{
    static const int descriptor = [] {
        const int file = memfd_create("standard-output", MFD_CLOEXEC);
        if (file < 0 || dup2(file, STDOUT_FILENO) < 0) std::abort();
        return file;
    }();
    return descriptor;
}

}  // namespace

std::optional<int> runUntilProcessEnds(const std::function<void()>& work)
{
    const int output = capturedOutput();
    if (ftruncate(output, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) std::abort();
    running = true;
    try {
        work();
    } catch (const ProcessEnded& ended) {
        running = false;
        return ended.status;
    }
    running = false;
    return std::nullopt;
}

std::string standardOutput()
{
    const int output = capturedOutput();
    std::string text(std::size_t(lseek(output, 0, SEEK_END)), '\0');
    if (pread(output, text.data(), text.size(), 0) != ssize_t(text.size())) std::abort();
    return text;
}

}  // namespace ostrel::fuzz

// Takes the place of the C library's _exit for the code linked into the fuzzer (glibc declares it
// without nothrow, so it may throw). Outside a run, the process ends as usual.
extern "C" void _exit(int status)
{
    if (ostrel::fuzz::running) throw ostrel::fuzz::ProcessEnded{status};
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}
