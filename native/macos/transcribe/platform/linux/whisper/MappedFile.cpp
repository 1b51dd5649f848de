#include "platform/linux/whisper/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform::whisper {

std::unique_ptr<MappedFile> MappedFile::open(const std::string& path, std::size_t expectedSize)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    void* mapped = MAP_FAILED;
    if (::fstat(fd, &status) == 0 && std::size_t(status.st_size) == expectedSize && expectedSize > 0)
        mapped = ::mmap(nullptr, expectedSize, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return nullptr;
    return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const std::byte*>(mapped), expectedSize));
}

MappedFile::~MappedFile() { ::munmap(const_cast<std::byte*>(data_), size_); }

}  // namespace ostrel::platform::whisper
