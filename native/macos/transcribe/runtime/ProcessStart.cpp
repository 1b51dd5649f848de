#include "runtime/ProcessStart.hpp"

#include <fcntl.h>
#include <sched.h>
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

// Where OpenBLAS is the system's BLAS, the speech engine's libraries load it with the program, and
// as it loads it starts a thread for every processor the loading thread may run on: the sandboxed
// copy could no longer confine itself, and a run refused those threads would end on SIGINT before
// its first line. Narrowed to one processor it starts none; its pool grows once a job sets the
// count it wants. (The environment cannot say so: the C library sets it up after this runs.)
cpu_set_t processors;
bool narrowed = false;

void narrowToOneProcessor()
{
    if (sched_getaffinity(0, sizeof processors, &processors) != 0) return;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
        if (!CPU_ISSET(processor, &processors)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
        return;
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
    narrowToOneProcessor();
}

void finishProcessStart()
{
    if (narrowed) sched_setaffinity(0, sizeof processors, &processors);
}

}  // namespace ostrel
