#include "runtime/ProcessStart.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace ostrel {
namespace {

bool isClosed(int fd)
{
    return fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

// open returns the lowest free descriptor, so walking 0, 1, 2 in order fills each closed one
// with /dev/null in its own place (and descriptor 2 is open before it is replaced below).
void fillClosedStandardDescriptors()
{
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (!isClosed(fd)) continue;
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) close(null);
    }
}

void silenceStandardError()
{
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0) return;
    dup2(null, STDERR_FILENO);
    close(null);
}

}  // namespace

void prepareProcess()
{
    fillClosedStandardDescriptors();
    silenceStandardError();
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace ostrel
