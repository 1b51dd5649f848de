/*
 * Brings one file to its announced size and digest, starting from the bytes already on disk. Those
 * are read through the digest first and each transfer then appends to them, so the digest, the
 * held count and the file offset have to move together. A file that is merely short stays for a
 * later run; one with a failed write or a wrong digest is removed.
 */
#include "platform/linux/models/PartialFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/linux/models/FileDescriptor.hpp"
#include "platform/linux/models/FileDigest.hpp"
#include "platform/linux/models/PinnedRevision.hpp"

namespace ostrel::platform::models {
namespace {

// Transfers that break after bringing something are resumed this many times in one run.
constexpr int attemptsPerFile = 5;

}  // namespace

std::optional<std::string> fetchPartialFile(const HubConnection& hub, const std::string& url,
                                            const std::filesystem::path& path)
{
    const std::optional<AnnouncedFile> announced = hub.announced(url);
    if (!announced) return std::nullopt;
    DigestKind kind;
    if (isLowerHex(announced->etag, 64))
        kind = DigestKind::sha256;
    else if (isLowerHex(announced->etag, 40))
        kind = DigestKind::gitBlobSha1;
    else
        return std::nullopt;

    FileDescriptor descriptor(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (descriptor.get() < 0) return std::nullopt;
    // A git blob hash begins with the blob's length, so the size has to be known before the first
    // byte is added.
    FileDigest digest(kind, announced->size);
    std::uint64_t held = 0;
    // What an earlier run kept counts only as far as the file can be that long.
    std::array<char, 1 << 16> buffer;
    for (;;) {
        const ssize_t count = read(descriptor.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        // A chunk that would pass the announced size is dropped whole. With 100000 announced and
        // 120000 on disk, the first 65536 bytes count, the next 54464 do not, and the transfer
        // goes on from 65536.
        if (count == 0 || held + std::uint64_t(count) > announced->size) break;
        digest.add(buffer.data(), std::size_t(count));
        held += std::uint64_t(count);
    }
    // Cuts off what the digest has not seen and puts the offset where the next write belongs.
    if (ftruncate(descriptor.get(), off_t(held)) != 0 || lseek(descriptor.get(), off_t(held), SEEK_SET) < 0) {
        return std::nullopt;
    }

    bool writeFailed = false;
    const TransferSink sink{
        [&] {
            digest.reset();
            held = 0;
            writeFailed = ftruncate(descriptor.get(), 0) != 0 || lseek(descriptor.get(), 0, SEEK_SET) < 0;
        },
        [&](const char* data, std::size_t size) {
            if (writeFailed || held + size > announced->size || !writeAll(descriptor.get(), data, size)) {
                writeFailed = true;
                return false;
            }
            digest.add(data, size);
            held += size;
            return true;
        },
    };
    // A file already whole, or announced as empty, skips the transfers but still goes through the
    // digest check below.
    for (int attempt = 0; attempt < attemptsPerFile && held < announced->size; ++attempt) {
        const std::uint64_t before = held;
        const TransferEnd end = hub.fetch(url, held, sink);
        if (end == TransferEnd::refused || writeFailed) break;
        if (end == TransferEnd::complete) break;
        // No byte gained means another try is unlikely to help; what is held stays on disk.
        if (held == before) break;
    }
    if (writeFailed) {
        // A server sending more than it announced, or a disk that took less: nothing to continue from.
        unlink(path.c_str());
        return std::nullopt;
    }
    if (held != announced->size) return std::nullopt;
    const FileDigest::Result result = digest.finish();
    if (result.announced != announced->etag || fsync(descriptor.get()) != 0) {
        unlink(path.c_str());
        return std::nullopt;
    }
    return result.sha256;
}

}  // namespace ostrel::platform::models
