#pragma once

// The best audio stream of a file, demuxed and decoded frame by frame at the file's own format.

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/ffmpeg/FfmpegFileIO.hpp"
#include "platform/ffmpeg/FfmpegResampler.hpp"
#include "platform/ffmpeg/RegularFile.hpp"

namespace ostrel::platform {

class FfmpegAudioDecoder {
public:
    enum class Step { frame, end };

    // No value when the file holds no audio stream FFmpeg can decode. The name only guides the
    // detection of formats that carry no signature of their own (its extension); nothing but the
    // file itself is ever opened, whatever the file refers to.
    static std::unique_ptr<FfmpegAudioDecoder> open(std::shared_ptr<const RegularFile> file, const std::string& name);
    ~FfmpegAudioDecoder();
    FfmpegAudioDecoder(const FfmpegAudioDecoder&) = delete;
    FfmpegAudioDecoder& operator=(const FfmpegAudioDecoder&) = delete;

    const AVFormatContext& container() const { return *format_; }
    const AVStream& stream() const { return *format_->streams[streamIndex_]; }
    const AVCodecContext& codec() const { return *codec_; }
    // The sample format, rate and channel layout the stream began with, which every frame has.
    const FfmpegSampleSource& source() const { return source_; }

    // Decodes the next frame into frame(). Damage is passed over as the ffmpeg tool does: a packet
    // that does not decode, or a frame in another format than the stream began with, is skipped;
    // a read error ends the stream like its end.
    Step next();
    AVFrame& frame() { return *frame_; }
    // Whether anything was skipped so far.
    bool skippedDamage() const { return skippedDamage_; }

private:
    FfmpegAudioDecoder() = default;
    bool hasStreamFormat(const AVFrame& frame) const;

    std::unique_ptr<FfmpegFileIO> io_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int streamIndex_ = -1;
    FfmpegSampleSource source_{AV_SAMPLE_FMT_NONE, 0, {}};
    bool draining_ = false;
    bool skippedDamage_ = false;
};

}  // namespace ostrel::platform
