#pragma once

// The best audio stream of a file, demuxed and decoded frame by frame at the file's own format.

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace ostrel::platform {

class FfmpegAudioDecoder {
public:
    enum class Step { frame, end, error };

    // No value when the path is not a file holding a decodable audio stream.
    static std::unique_ptr<FfmpegAudioDecoder> open(const std::string& path);
    ~FfmpegAudioDecoder();
    FfmpegAudioDecoder(const FfmpegAudioDecoder&) = delete;
    FfmpegAudioDecoder& operator=(const FfmpegAudioDecoder&) = delete;

    const AVFormatContext& container() const { return *format_; }
    const AVStream& stream() const { return *format_->streams[streamIndex_]; }
    const AVCodecContext& codec() const { return *codec_; }
    // Decodes the next frame into frame(). A damaged packet or a read error is an error.
    Step next();
    AVFrame& frame() { return *frame_; }

private:
    FfmpegAudioDecoder() = default;

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int streamIndex_ = -1;
    bool draining_ = false;
};

}  // namespace ostrel::platform
