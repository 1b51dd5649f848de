/*
 * Closes descriptors with their owner and turns write, open and sync failures into false.
 */
#include "platform/linux/models/FileDescriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::platform::models {

FileDescriptor::~FileDescriptor()
{
    if (descriptor_ >= 0) close(descriptor_);
}

bool writeAll(int descriptor, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(descriptor, data, size);
        // EINTR means a signal arrived before any byte went out, so data and size still fit and
        // the call is repeated.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

bool syncPath(const std::filesystem::path& path, int flags)
{
    FileDescriptor descriptor(open(path.c_str(), flags | O_CLOEXEC));
    return descriptor.get() >= 0 && fsync(descriptor.get()) == 0;
}

}  // namespace ostrel::platform::models
