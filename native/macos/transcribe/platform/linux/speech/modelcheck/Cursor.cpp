/*
 * Loads a model file into memory in one piece for the checks to walk. The caller gets either
 * exactly as many bytes as fstat reported for a regular file or no value; an empty file gives an
 * empty vector, not a failure.
 */
#include "platform/linux/speech/modelcheck/Cursor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace ostrel::platform::modelcheck {

std::optional<std::vector<unsigned char>> readWhole(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<std::vector<unsigned char>> bytes;
    // The engine reads sizes and offsets as 32-bit numbers.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size < std::numeric_limits<std::int32_t>::max()) {
        bytes.emplace(std::size_t(status.st_size));
        std::size_t done = 0;
        while (done < bytes->size()) {
            const ssize_t got = read(fd, bytes->data() + done, bytes->size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += std::size_t(got);
        }
        // Fewer bytes than fstat promised mean a read error or a file that shrank meanwhile, so
        // the partial buffer is dropped.
        if (done != bytes->size()) bytes.reset();
    }
    close(fd);
    return bytes;
}

}  // namespace ostrel::platform::modelcheck
