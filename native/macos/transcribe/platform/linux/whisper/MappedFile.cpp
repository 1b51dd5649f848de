/*
 * Maps a whole file read-only, refusing one whose size is not the expected, and lets ranges of it
 * be dropped from memory while the mapping stays in place until destruction.
 */
#include "platform/linux/whisper/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace ostrel::platform::whisper {

std::unique_ptr<MappedFile> MappedFile::open(const std::string& path, std::size_t expectedSize)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    void* mapped = MAP_FAILED;
    int error = 0;
    if (::fstat(fd, &status) == 0 && std::size_t(status.st_size) == expectedSize && expectedSize > 0) {
        mapped = ::mmap(nullptr, expectedSize, PROT_READ, MAP_PRIVATE, fd, 0);
        // Saved here because the close below may overwrite errno; it counts only when the mapping
        // failed.
        error = errno;
    }
    ::close(fd);
    // No room for the mapping is a shortage of memory, not a fault of the file.
    if (mapped == MAP_FAILED && error == ENOMEM) throw std::bad_alloc();
    if (mapped == MAP_FAILED) return nullptr;
    return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const std::byte*>(mapped), expectedSize));
}

void MappedFile::release(std::size_t begin, std::size_t end) const
{
    // Only pages wholly inside the range go: with 4096-byte pages, 5000 to 20000 becomes 8192 to
    // 16384. The bytes stay readable, since a later access loads them from the file again.
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t first = (begin + page - 1) / page * page;
    const std::size_t last = std::min(end, size_) / page * page;
    if (first < last) ::madvise(const_cast<std::byte*>(data_) + first, last - first, MADV_DONTNEED);
}

MappedFile::~MappedFile() { ::munmap(const_cast<std::byte*>(data_), size_); }

}  // namespace ostrel::platform::whisper
