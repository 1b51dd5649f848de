#include "platform/ffmpeg/FfmpegAudioFileReader.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::platform {

namespace {

bool isPCM(AVCodecID codec)
{
    return codec >= AV_CODEC_ID_FIRST_AUDIO && codec < AV_CODEC_ID_ADPCM_IMA_QT;
}

// The containers whose stated duration is the exact frame count once decoded. Elsewhere the
// stated value is an estimate from the bit rate, or counts encoder delay and padding (MP3).
std::optional<std::int64_t> statedLength(const FfmpegAudioDecoder& decoder)
{
    const AVFormatContext& container = decoder.container();
    const AVStream& stream = decoder.stream();
    if (stream.duration == AV_NOPTS_VALUE || container.duration_estimation_method != AVFMT_DURATION_FROM_STREAM) {
        return std::nullopt;
    }
    const std::int64_t frames = av_rescale_q(stream.duration, stream.time_base, AVRational{1, decoder.codec().sample_rate});
    const std::string_view name = container.iformat->name;
    if (name == "wav" || name == "w64" || name == "aiff") {
        if (!isPCM(stream.codecpar->codec_id)) return std::nullopt;
        return frames;
    }
    if (name == "flac" || name == "mov,mp4,m4a,3gp,3g2,mj2") return frames;
    // Ogg granule positions count Opus pre-skip, which the decoder drops.
    if (name == "ogg") return std::max<std::int64_t>(frames - stream.codecpar->initial_padding, 0);
    return std::nullopt;
}

std::optional<std::int64_t> countedLength(const std::string& path)
{
    const std::unique_ptr<FfmpegAudioDecoder> decoder = FfmpegAudioDecoder::open(path);
    if (!decoder) return std::nullopt;
    std::int64_t frames = 0;
    for (;;) {
        switch (decoder->next()) {
        case FfmpegAudioDecoder::Step::frame:
            frames += decoder->frame().nb_samples;
            av_frame_unref(&decoder->frame());
            break;
        case FfmpegAudioDecoder::Step::end:
            return frames;
        case FfmpegAudioDecoder::Step::error:
            return std::nullopt;
        }
    }
}

std::optional<AudioFormat> ownFormat(const AVCodecContext& codec)
{
    const bool int16 = codec.sample_fmt == AV_SAMPLE_FMT_S16 || codec.sample_fmt == AV_SAMPLE_FMT_S16P;
    return AudioFormat::make(int16 ? SampleType::int16 : SampleType::float32, codec.sample_rate,
                             std::uint32_t(codec.ch_layout.nb_channels), codec.sample_fmt == AV_SAMPLE_FMT_S16);
}

}  // namespace

std::unique_ptr<FfmpegAudioFileReader> FfmpegAudioFileReader::open(const std::string& path)
{
    std::unique_ptr<FfmpegAudioDecoder> decoder = FfmpegAudioDecoder::open(path);
    if (!decoder) return nullptr;
    const std::optional<AudioFormat> format = ownFormat(decoder->codec());
    if (!format) return nullptr;
    std::optional<std::int64_t> length = statedLength(*decoder);
    if (!length) length = countedLength(path);
    if (!length) return nullptr;
    return std::unique_ptr<FfmpegAudioFileReader>(new FfmpegAudioFileReader(std::move(decoder), *format, *length));
}

bool FfmpegAudioFileReader::takeFrame()
{
    const AVFrame& frame = decoder_->frame();
    const AVCodecContext& codec = decoder_->codec();
    if (frame.format != codec.sample_fmt || frame.sample_rate != codec.sample_rate ||
        frame.ch_layout.nb_channels != codec.ch_layout.nb_channels) {
        return false;
    }
    frameOffset_ = 0;
    frameFrames_ = std::max<std::int64_t>(0, std::min<std::int64_t>(frame.nb_samples, length_ - decoded_));
    return true;
}

bool FfmpegAudioFileReader::pushSlice()
{
    // A frame goes to the resampler in slices whose output stays small: a file whose header claims
    // a rate of 1 Hz would otherwise make every frame of it millions of frames at once.
    constexpr double sliceOutputFrames = 8192;
    const AVFrame& frame = decoder_->frame();
    const double rateRatio = resampler_->outputFormat().sampleRate() / double(frame.sample_rate);
    const auto sliceLimit = std::max<std::int64_t>(1, std::int64_t(sliceOutputFrames / rateRatio));
    const std::int64_t slice = std::min(sliceLimit, frameFrames_ - frameOffset_);
    if (slice > 0) {
        const auto format = AVSampleFormat(frame.format);
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        const int planes = planar ? frame.ch_layout.nb_channels : 1;
        const std::int64_t step = av_get_bytes_per_sample(format) * (planar ? 1 : frame.ch_layout.nb_channels);
        std::vector<const std::uint8_t*> at;
        for (int plane = 0; plane < planes; ++plane) at.push_back(frame.extended_data[plane] + frameOffset_ * step);
        if (!resampler_->push(at.data(), int(slice))) return false;
        frameOffset_ += slice;
        decoded_ += slice;
    }
    if (frameOffset_ >= frameFrames_) {
        av_frame_unref(&decoder_->frame());
        framePending_ = false;
    }
    return true;
}

bool FfmpegAudioFileReader::fill(int frames)
{
    while (!finished_ && resampler_->available() < frames) {
        if (framePending_) {
            if (!pushSlice()) return false;
            continue;
        }
        if (decoded_ >= length_) {
            finished_ = true;
            return resampler_->finish();
        }
        switch (decoder_->next()) {
        case FfmpegAudioDecoder::Step::frame:
            if (!takeFrame()) return false;
            framePending_ = true;
            break;
        case FfmpegAudioDecoder::Step::end:  // the container promised frames the file does not hold
        case FfmpegAudioDecoder::Step::error:
            return false;
        }
    }
    return true;
}

bool FfmpegAudioFileReader::read(PCMBuffer& into)
{
    if (failed_) return false;
    if (!resampler_) {
        const AVCodecContext& codec = decoder_->codec();
        resampler_ = FfmpegResampler::make(FfmpegSampleSource{codec.sample_fmt, codec.sample_rate, codec.ch_layout},
                                           into.format());
        if (!resampler_) return false;
    }
    if (!(into.format() == resampler_->outputFormat())) return false;
    into.setFrameLength(0);
    if (!fill(int(into.frameCapacity()))) {
        failed_ = true;
        return false;
    }
    resampler_->takeInto(into);
    return true;
}

}  // namespace ostrel::platform
