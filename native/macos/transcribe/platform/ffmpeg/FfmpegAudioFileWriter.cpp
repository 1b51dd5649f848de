#include "platform/ffmpeg/FfmpegAudioFileWriter.hpp"

#include <unistd.h>

#include <string_view>

#include "platform/ffmpeg/FfmpegDescriptorIO.hpp"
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

// How often the fragmented file is cut and flushed: what a killed process can lose at most,
// besides the block or two the encoder holds.
constexpr int fragmentsPerSecond = 8;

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
    std::optional<OutputFile> file = OutputFile::create(path);
    if (!file) return nullptr;
    std::unique_ptr<FfmpegAudioFileWriter> writer(new FfmpegAudioFileWriter(std::move(*file), *format, muxer));
    if (!writer->start(settings)) {
        writer->closed_ = true;
        writer->release();
        writer->file_.removeIfMade();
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
    // Of FFmpeg's coders only the trellis one (anmr) keeps a loud tone as it was. The fast one
    // squeezes it (0.6 decodes as 0.56, 0.9 as 0.65, at any bit rate); the default (twoloop)
    // overshoots where a tone starts or stops and in bursts (peaks of 1.2 to 1.7, which clip).
    // FFmpeg still calls the trellis coder experimental, so that has to be allowed.
    AVDictionary* coding = nullptr;
    av_dict_set(&coding, "aac_coder", "anmr", 0);
    encoder_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    const int opened = avcodec_open2(encoder_, codec, &coding);
    av_dict_free(&coding);
    if (opened < 0) return false;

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

    if (avformat_alloc_output_context2(&output_, muxer_, nullptr, nullptr) < 0) return false;
    stream_ = avformat_new_stream(output_, nullptr);
    if (!stream_ || avcodec_parameters_from_context(stream_->codecpar, encoder_) < 0) return false;
    stream_->time_base = encoder_->time_base;
    output_->pb = openDescriptorIO(file_.descriptor(), true);
    if (!output_->pb) return false;
    // Fragments are cut by hand (cutFragment): audio alone has no key frames to cut at.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+frag_custom+empty_moov+default_base_moof", 0);
    const int header = avformat_write_header(output_, &options);
    av_dict_free(&options);
    if (header < 0) return false;
    return flush();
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
        keepWholeFragments();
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
        if (framesSinceFragment_ * fragmentsPerSecond >= encoder_->sample_rate && !cutFragment()) return false;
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
    return av_write_frame(output_, nullptr) >= 0 && flush();
}

bool FfmpegAudioFileWriter::flush()
{
    avio_flush(output_->pb);
    if (output_->pb->error != 0) return false;
    wholeLength_ = avio_tell(output_->pb);
    return true;
}

bool FfmpegAudioFileWriter::keepWholeFragments()
{
    // A write that failed part way leaves a torn box at the end, which makes the whole file
    // unreadable; without it the file holds every fragment before.
    return ftruncate(file_.descriptor(), wholeLength_) == 0;
}

bool FfmpegAudioFileWriter::close()
{
    if (closed_) return finished_;
    closed_ = true;
    bool finished = !failed_ && encodeQueued(true) && av_write_trailer(output_) >= 0;
    const int priming = encoder_->initial_padding;
    const std::int64_t frames = framesEncoded_;
    if (release() != 0 || !finished) {
        // A recording that could not be finished stays as the fragmented file it is.
        keepWholeFragments();
        return false;
    }
    // One without audio has no fragments and stays readable as it is, where the muxer would
    // drop its track.
    finished_ = frames == 0 || unfragment(file_, muxer_, frames, priming);
    return finished_;
}

int FfmpegAudioFileWriter::release()
{
    int error = 0;
    if (output_) error = closeDescriptorIO(output_->pb);
    avformat_free_context(output_);
    output_ = nullptr;
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&encoder_);
    pending_.reset();
    return error;
}

}  // namespace ostrel::platform
