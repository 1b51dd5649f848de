/*
 * Lets FFmpeg read or write, and seek, through a file descriptor that is already open. The
 * descriptor number itself travels as the opaque pointer, so the callbacks need no state object to
 * allocate or free. Failed system calls go back to FFmpeg as negative AVERROR codes.
 */
#include "platform/ffmpeg/FfmpegDescriptorIO.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern "C" {
#include <libavformat/version_major.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace ostrel::platform {

namespace {

constexpr int bufferSize = 64 * 1024;

int descriptorOf(void* opaque)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(opaque));
}

int readPacket(void* opaque, std::uint8_t* buffer, int size)
{
    for (;;) {
        const ssize_t count = read(descriptorOf(opaque), buffer, static_cast<std::size_t>(size));
        if (count > 0) return static_cast<int>(count);
        if (count == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

// FFmpeg 7 (libavformat 61) hands the bytes to write over as const; FFmpeg 5 and 6 do not.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const std::uint8_t*;
#else
using WrittenBytes = std::uint8_t*;
#endif

int writePacket(void* opaque, WrittenBytes buffer, int size)
{
    int written = 0;
    // A write may take only part: if 40000 of 65536 bytes go out, the next round starts at buffer
    // + 40000 with 25536 left.
    while (written < size) {
        const ssize_t count = write(descriptorOf(opaque), buffer + written, static_cast<std::size_t>(size - written));
        if (count < 0 && errno == EINTR) continue;
        // A count of 0 sets no errno and would loop forever, so it becomes EIO.
        if (count <= 0) return count < 0 ? AVERROR(errno) : AVERROR(EIO);
        written += static_cast<int>(count);
    }
    return written;
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence)
{
    const int descriptor = descriptorOf(opaque);
    // A size query must leave the file position alone.
    if (whence & AVSEEK_SIZE) {
        struct stat info;
        return fstat(descriptor, &info) == 0 ? info.st_size : AVERROR(errno);
    }
    // AVSEEK_FORCE is FFmpeg's own flag, which lseek would not understand.
    const off_t position = lseek(descriptor, offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : position;
}

}  // namespace

AVIOContext* openDescriptorIO(int descriptor, bool forWriting)
{
    if (lseek(descriptor, 0, SEEK_SET) != 0) return nullptr;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    if (!buffer) return nullptr;
    AVIOContext* io = avio_alloc_context(buffer, bufferSize, forWriting ? 1 : 0,
                                         reinterpret_cast<void*>(static_cast<std::intptr_t>(descriptor)),
                                         forWriting ? nullptr : readPacket, forWriting ? writePacket : nullptr, seekTo);
    // The context owns the buffer only once it has been made.
    if (!io) av_free(buffer);
    return io;
}

int closeDescriptorIO(AVIOContext*& io)
{
    if (!io) return 0;
    if (io->write_flag) avio_flush(io);
    // Read after the flush, which can fail itself, and before the context is gone.
    const int error = io->error;
    // FFmpeg may have swapped the buffer, so the current one is freed; avio_context_free leaves it
    // alone.
    av_freep(&io->buffer);
    avio_context_free(&io);
    return error;
}

}  // namespace ostrel::platform
