#pragma once

// A file mapped read-only into memory, so the weights are paged in from the page cache on use and
// shared with every other process that maps the same model.

#include <cstddef>
#include <memory>
#include <string>

namespace ostrel::platform::whisper {

class MappedFile {
public:
    // The whole file, or null when it cannot be opened or mapped (or has changed size from
    // expectedSize since its header was read); std::bad_alloc when there is no room to map it.
    static std::unique_ptr<MappedFile> open(const std::string& path, std::size_t expectedSize);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::byte* data() const { return data_; }
    // Hands the whole pages within [begin, end) back to the page cache: bytes read once (to be
    // converted) need not stay resident. Reading them again pages them back in.
    void release(std::size_t begin, std::size_t end) const;
    std::size_t size() const { return size_; }

private:
    MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
    const std::byte* data_;
    std::size_t size_;
};

}  // namespace ostrel::platform::whisper
