#include "platform/ffmpeg/FfmpegAudioFileReader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
    const std::int64_t frames = av_rescale_q(stream.duration, stream.time_base, AVRational{1, decoder.source().sampleRate});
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

// The frames of the decoder's current frame and of every one after it.
std::int64_t countRemainingFrames(FfmpegAudioDecoder& decoder)
{
    std::int64_t frames = 0;
    do {
        frames += decoder.frame().nb_samples;
        av_frame_unref(&decoder.frame());
    } while (decoder.next() == FfmpegAudioDecoder::Step::frame);
    return frames;
}

std::optional<AudioFormat> ownFormat(const FfmpegSampleSource& source)
{
    const bool int16 = source.sampleFormat == AV_SAMPLE_FMT_S16 || source.sampleFormat == AV_SAMPLE_FMT_S16P;
    return AudioFormat::make(int16 ? SampleType::int16 : SampleType::float32, source.sampleRate,
                             std::uint32_t(source.layout.nb_channels), source.sampleFormat == AV_SAMPLE_FMT_S16);
}

// Pointers to the frame's samples from the given one on, one per plane.
std::vector<const std::uint8_t*> planesFrom(const AVFrame& frame, int offset)
{
    const auto format = AVSampleFormat(frame.format);
    const int channels = frame.ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format);
    const std::size_t step = std::size_t(av_get_bytes_per_sample(format)) * std::size_t(planar ? 1 : channels);
    std::vector<const std::uint8_t*> planes(std::size_t(planar ? channels : 1));
    for (std::size_t plane = 0; plane < planes.size(); ++plane)
        planes[plane] = frame.extended_data[plane] + step * std::size_t(offset);
    return planes;
}

}  // namespace

std::unique_ptr<FfmpegAudioFileReader> FfmpegAudioFileReader::open(const std::string& path)
{
    const std::shared_ptr<const RegularFile> file = RegularFile::open(path);
    if (!file) return nullptr;
    std::unique_ptr<FfmpegAudioDecoder> decoder = FfmpegAudioDecoder::open(file, path);
    if (!decoder) return nullptr;
    const std::optional<AudioFormat> format = ownFormat(decoder->source());
    if (!format) return nullptr;
    // A stream that decodes cleanly to nothing is an empty recording; one of which nothing decodes
    // is no recording at all.
    if (decoder->next() != FfmpegAudioDecoder::Step::frame) {
        if (decoder->skippedDamage()) return nullptr;
        return std::unique_ptr<FfmpegAudioFileReader>(new FfmpegAudioFileReader(std::move(decoder), *format, 0, false));
    }
    if (const std::optional<std::int64_t> stated = statedLength(*decoder)) {
        return std::unique_ptr<FfmpegAudioFileReader>(
            new FfmpegAudioFileReader(std::move(decoder), *format, *stated, *stated > 0));
    }
    // Counted by a first decode; the file is read again from its start, through the same descriptor.
    const std::int64_t counted = countRemainingFrames(*decoder);
    decoder = FfmpegAudioDecoder::open(file, path);
    if (!decoder) return nullptr;
    return std::unique_ptr<FfmpegAudioFileReader>(new FfmpegAudioFileReader(std::move(decoder), *format, counted, false));
}

bool FfmpegAudioFileReader::nextFrame()
{
    if (decoded_ >= length_ || decoder_->next() != FfmpegAudioDecoder::Step::frame) return false;
    holdsFrame_ = true;
    frameOffset_ = 0;
    return true;
}

// Pushes no more of the frame than makes about the output wanted, so that a file at a very low
// rate never expands a whole packet at once.
bool FfmpegAudioFileReader::pushFromFrame(int wantedOutput)
{
    AVFrame& frame = decoder_->frame();
    const double ratio = double(decoder_->source().sampleRate) / resampler_->outputFormat().sampleRate();
    const double budget = std::ceil(double(wantedOutput) * ratio) + 1;
    const std::int64_t left = std::min<std::int64_t>(frame.nb_samples - frameOffset_, length_ - decoded_);
    const int count = int(std::min<double>(double(left), budget));
    const bool pushed = count <= 0 || resampler_->push(planesFrom(frame, frameOffset_).data(), count);
    frameOffset_ += std::max(count, 0);
    decoded_ += std::max(count, 0);
    if (frameOffset_ >= frame.nb_samples || decoded_ >= length_) {
        av_frame_unref(&frame);
        holdsFrame_ = false;
    }
    return pushed;
}

bool FfmpegAudioFileReader::fill(int frames)
{
    while (!finished_ && resampler_->available() < frames) {
        if (!holdsFrame_ && !nextFrame()) {
            finished_ = true;
            return resampler_->finish();
        }
        if (!pushFromFrame(frames - resampler_->available())) return false;
    }
    return true;
}

bool FfmpegAudioFileReader::read(PCMBuffer& into)
{
    if (failed_) return false;
    if (!resampler_) {
        resampler_ = FfmpegResampler::make(decoder_->source(), into.format());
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
