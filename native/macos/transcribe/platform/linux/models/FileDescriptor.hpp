#pragma once

// A file descriptor closed with its owner, and the writes and syncs an install makes through one.

#include <cstddef>
#include <filesystem>

namespace ostrel::platform::models {

class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// Writes every byte, retrying short writes and EINTR.
bool writeAll(int descriptor, const char* data, std::size_t size);
// Opens the path with the flags and flushes it to the disk.
bool syncPath(const std::filesystem::path& path, int flags);

}  // namespace ostrel::platform::models
