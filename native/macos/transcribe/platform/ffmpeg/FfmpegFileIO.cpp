/*
 * Feeds FFmpeg from a shared open file by reading at explicit offsets. Each object keeps its own
 * position, which read advances and seek replaces, so readers of the same file do not disturb one
 * another. The context holds a bare pointer to its object, which therefore has to outlive every
 * use of the context.
 */
#include "platform/ffmpeg/FfmpegFileIO.hpp"

#include <cstdio>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace ostrel::platform {

namespace {

constexpr int bufferSize = 64 * 1024;

}  // namespace

std::unique_ptr<FfmpegFileIO> FfmpegFileIO::make(std::shared_ptr<const RegularFile> file)
{
    // The object comes first because its address goes into the context; on an early return its
    // destructor meets a null context.
    std::unique_ptr<FfmpegFileIO> io(new FfmpegFileIO(std::move(file)));
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    if (!buffer) return nullptr;
    io->context_ = avio_alloc_context(buffer, bufferSize, 0, io.get(), &FfmpegFileIO::read, nullptr,
                                      &FfmpegFileIO::seek);
    if (!io->context_) {
        av_free(buffer);
        return nullptr;
    }
    return io;
}

FfmpegFileIO::~FfmpegFileIO()
{
    // The context may have swapped its buffer for another of its own making.
    if (context_) av_freep(&context_->buffer);
    avio_context_free(&context_);
}

int FfmpegFileIO::read(void* opaque, std::uint8_t* into, int count)
{
    auto& io = *static_cast<FfmpegFileIO*>(opaque);
    const std::int64_t read = io.file_->readAt(io.position_, into, std::size_t(count));
    if (read < 0) return AVERROR(EIO);
    if (read == 0) return AVERROR_EOF;
    io.position_ += read;
    return int(read);
}

std::int64_t FfmpegFileIO::seek(void* opaque, std::int64_t offset, int whence)
{
    auto& io = *static_cast<FfmpegFileIO*>(opaque);
    std::int64_t base;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return io.file_->size();
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = io.position_; break;
    case SEEK_END: base = io.file_->size(); break;
    default: return AVERROR(EINVAL);
    }
    // Offsets come from the file's own bytes: an absurd one is refused, never wrapped.
    std::int64_t target;
    // In a file of 1000 bytes, SEEK_END with -200 gives 800, while -1200 gives -200 and is refused
    // with the position unchanged. Targets past the end are accepted here.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
    io.position_ = target;
    return target;
}

}  // namespace ostrel::platform
