#pragma once

// A file opened for reading only when it is a regular file: a FIFO, a device or a socket would
// block, never end or have side effects when read, so it is refused before anything reads it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::platform {

class RegularFile {
public:
    // No value when the path is missing, unreadable or not a regular file. Opened once: every
    // reader of the file shares this descriptor and keeps a position of its own.
    static std::shared_ptr<RegularFile> open(const std::string& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // The size when the file was opened.
    std::int64_t size() const { return size_; }
    // Reads up to count bytes at offset; the count read, 0 at the end, -1 on a read error.
    std::int64_t readAt(std::int64_t offset, std::uint8_t* into, std::size_t count) const;

private:
    RegularFile(int descriptor, std::int64_t size) : descriptor_(descriptor), size_(size) {}

    const int descriptor_;
    const std::int64_t size_;
};

}  // namespace ostrel::platform
