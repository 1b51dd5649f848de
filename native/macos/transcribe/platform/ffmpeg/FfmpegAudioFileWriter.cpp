#include "platform/ffmpeg/FfmpegAudioFileWriter.hpp"

#include <unistd.h>

#include <string_view>

#include "platform/ffmpeg/FfmpegSampleLayout.hpp"
#include "platform/ffmpeg/FfmpegUnfragment.hpp"

namespace ostrel::platform {

namespace {

// The MPEG-4 muxers (".m4a" picks "ipod"); the fragmenting and the rewrite at close rely on them.
bool isMpeg4(const AVOutputFormat* muxer)
{
    if (!muxer) return false;
    const std::string_view name = muxer->name;
    return name == "ipod" || name == "mp4" || name == "mov";
}

}  // namespace

std::unique_ptr<FfmpegAudioFileWriter> FfmpegAudioFileWriter::open(const std::string& path,
                                                                   const AudioFileSettings& settings,
                                                                   SampleType commonFormat, bool interleaved)
{
    if (settings.formatID != kAudioFormatMPEG4AAC) return nullptr;
    const std::optional<AudioFormat> format =
        AudioFormat::make(commonFormat, settings.sampleRate, settings.numberOfChannels, interleaved);
    if (!format || !avSampleRate(format->sampleRate())) return nullptr;
    const AVOutputFormat* muxer = av_guess_format(nullptr, path.c_str(), nullptr);
    if (!isMpeg4(muxer)) return nullptr;
    std::unique_ptr<FfmpegAudioFileWriter> writer(new FfmpegAudioFileWriter(path, *format, muxer));
    if (!writer->start(settings)) {
        const bool created = writer->output_ && writer->output_->pb;
        writer->closed_ = true;
        writer->release();
        if (created) unlink(path.c_str());
        return nullptr;
    }
    return writer;
}

bool FfmpegAudioFileWriter::start(const AudioFileSettings& settings)
{
    const int rate = *avSampleRate(processingFormat_.sampleRate());
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return false;
    encoder_ = avcodec_alloc_context3(codec);
    if (!encoder_) return false;
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder_->sample_rate = rate;
    encoder_->ch_layout = avChannelLayout(processingFormat_.channelCount());
    encoder_->bit_rate = settings.encoderBitRate;
    encoder_->profile = FF_PROFILE_AAC_LOW;
    encoder_->time_base = AVRational{1, rate};
    encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder_, codec, nullptr) < 0) return false;

    const std::optional<AudioFormat> encoderFormat =
        AudioFormat::make(SampleType::float32, rate, processingFormat_.channelCount(), false);
    pending_ = FfmpegResampler::make(processingFormat_, *encoderFormat);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!pending_ || !frame_ || !packet_) return false;
    frame_->format = encoder_->sample_fmt;
    frame_->sample_rate = rate;
    frame_->nb_samples = encoder_->frame_size;
    if (av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0) {
        return false;
    }

    if (avformat_alloc_output_context2(&output_, muxer_, nullptr, path_.c_str()) < 0) return false;
    stream_ = avformat_new_stream(output_, nullptr);
    if (!stream_ || avcodec_parameters_from_context(stream_->codecpar, encoder_) < 0) return false;
    stream_->time_base = encoder_->time_base;
    // The "file:" prefix keeps a colon in the path from naming another protocol.
    if (avio_open(&output_->pb, ("file:" + path_).c_str(), AVIO_FLAG_WRITE) < 0) return false;
    // Fragments are cut by hand (cutFragment): audio alone has no key frames to cut at.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+frag_custom+empty_moov+default_base_moof", 0);
    const int header = avformat_write_header(output_, &options);
    av_dict_free(&options);
    if (header < 0) return false;
    avio_flush(output_->pb);
    return output_->pb->error == 0;
}

FfmpegAudioFileWriter::~FfmpegAudioFileWriter()
{
    close();
}

bool FfmpegAudioFileWriter::write(const PCMBuffer& buffer)
{
    if (closed_ || failed_) return false;
    if (!(buffer.format() == processingFormat_)) return false;
    if (!pending_->push(buffer) || !encodeQueued(false)) {
        failed_ = true;
        return false;
    }
    return true;
}

bool FfmpegAudioFileWriter::encodeQueued(bool final)
{
    const int blockSize = encoder_->frame_size;
    while (pending_->available() >= blockSize || (final && pending_->available() > 0)) {
        if (av_frame_make_writable(frame_) < 0) return false;
        frame_->nb_samples = pending_->take(frame_->extended_data, blockSize);
        frame_->pts = framesEncoded_;
        framesEncoded_ += frame_->nb_samples;
        framesSinceFragment_ += frame_->nb_samples;
        if (!send(frame_)) return false;
        if (framesSinceFragment_ >= encoder_->sample_rate && !cutFragment()) return false;
    }
    return !final || send(nullptr);
}

bool FfmpegAudioFileWriter::send(const AVFrame* frame)
{
    if (avcodec_send_frame(encoder_, frame) < 0) return false;
    for (;;) {
        const int received = avcodec_receive_packet(encoder_, packet_);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
        if (received < 0) return false;
        av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        const int written = av_write_frame(output_, packet_);
        av_packet_unref(packet_);
        if (written < 0) return false;
    }
    return output_->pb->error == 0;
}

bool FfmpegAudioFileWriter::cutFragment()
{
    framesSinceFragment_ = 0;
    if (av_write_frame(output_, nullptr) < 0) return false;
    avio_flush(output_->pb);
    return output_->pb->error == 0;
}

void FfmpegAudioFileWriter::close()
{
    if (closed_) return;
    closed_ = true;
    bool finished = !failed_ && encodeQueued(true) && av_write_trailer(output_) >= 0;
    if (finished) {
        avio_flush(output_->pb);
        finished = output_->pb->error == 0;
    }
    const int priming = encoder_->initial_padding;
    const std::int64_t frames = framesEncoded_;
    release();
    // A recording that could not be finished stays as the fragmented file it is. One without
    // audio has no fragments and stays readable as it is, where the muxer would drop its track.
    if (finished && frames > 0) unfragment(path_, muxer_, frames, priming);
}

void FfmpegAudioFileWriter::release()
{
    if (output_) avio_closep(&output_->pb);
    avformat_free_context(output_);
    output_ = nullptr;
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&encoder_);
    pending_.reset();
}

}  // namespace ostrel::platform
