#pragma once

// FFmpeg's byte input over a regular file we opened ourselves, with a read position of its own,
// so that several demuxers can read one file without opening it again.

#include <cstdint>
#include <memory>

extern "C" {
#include <libavformat/avio.h>
}

#include "platform/ffmpeg/RegularFile.hpp"

namespace ostrel::platform {

class FfmpegFileIO {
public:
    // No value when FFmpeg cannot allocate the context.
    static std::unique_ptr<FfmpegFileIO> make(std::shared_ptr<const RegularFile> file);
    ~FfmpegFileIO();
    FfmpegFileIO(const FfmpegFileIO&) = delete;
    FfmpegFileIO& operator=(const FfmpegFileIO&) = delete;

    AVIOContext* context() const { return context_; }

private:
    explicit FfmpegFileIO(std::shared_ptr<const RegularFile> file) : file_(std::move(file)) {}
    static int read(void* opaque, std::uint8_t* into, int count);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    std::shared_ptr<const RegularFile> file_;
    std::int64_t position_ = 0;
    AVIOContext* context_ = nullptr;
};

}  // namespace ostrel::platform
