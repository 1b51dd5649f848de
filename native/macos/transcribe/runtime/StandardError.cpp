#include "runtime/StandardError.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace ostrel {

void silenceStandardError()
{
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0) return;
    // Where standard error was closed, /dev/null takes its place; a file opened later must not.
    if (null == STDERR_FILENO) return;
    dup2(null, STDERR_FILENO);
    close(null);
}

}  // namespace ostrel
