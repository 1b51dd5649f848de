#include "platform/ffmpeg/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::platform {

std::shared_ptr<RegularFile> RegularFile::open(const std::string& path)
{
    // Looked at before opening, since opening a device alone may act on it; O_NONBLOCK keeps a
    // FIFO swapped in between from blocking the open, and the descriptor is checked again.
    struct stat status;
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return nullptr;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return nullptr;
    }
    return std::shared_ptr<RegularFile>(new RegularFile(descriptor, status.st_size));
}

RegularFile::~RegularFile()
{
    ::close(descriptor_);
}

std::int64_t RegularFile::readAt(std::int64_t offset, std::uint8_t* into, std::size_t count) const
{
    for (;;) {
        const ssize_t read = ::pread(descriptor_, into, count, offset);
        if (read >= 0) return read;
        if (errno != EINTR) return -1;
    }
}

}  // namespace ostrel::platform
