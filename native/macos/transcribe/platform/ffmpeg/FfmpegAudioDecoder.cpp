/*
 * Opens one audio stream through the program's own file input and decodes it a frame at a time.
 * Opening sets up the demuxer, then the codec, then records the stream's starting format, against
 * which each decoded frame is checked. Stepping alternates between draining the codec and feeding
 * it packets, and ends with a flush that brings out delayed frames.
 */
#include "platform/ffmpeg/FfmpegAudioDecoder.hpp"

namespace ostrel::platform {

namespace {

// Playlists, concatenation lists and external references ask the demuxer to open other URLs; a
// file to transcribe is read alone.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    // A negative code makes the demuxer's nested open fail.
    return AVERROR(EPERM);
}

}  // namespace

std::unique_ptr<FfmpegAudioDecoder> FfmpegAudioDecoder::open(std::shared_ptr<const RegularFile> file,
                                                             const std::string& name)
{
    // Each resource goes straight into a member, so an early return frees whatever was acquired so
    // far through the destructor.
    std::unique_ptr<FfmpegAudioDecoder> decoder(new FfmpegAudioDecoder());
    decoder->io_ = FfmpegFileIO::make(std::move(file));
    decoder->format_ = avformat_alloc_context();
    if (!decoder->io_ || !decoder->format_) return nullptr;
    // The input must be attached before opening; otherwise FFmpeg would open the name itself as a
    // URL.
    decoder->format_->pb = decoder->io_->context();
    decoder->format_->io_open = refuseNestedOpen;
    // On failure avformat_open_input frees the context and clears the pointer.
    if (avformat_open_input(&decoder->format_, name.c_str(), nullptr, nullptr) < 0) return nullptr;
    // Some containers have no header that describes their streams, so this may read and decode
    // some packets to learn the parameters.
    if (avformat_find_stream_info(decoder->format_, nullptr) < 0) return nullptr;
    const AVCodec* codec = nullptr;
    decoder->streamIndex_ = av_find_best_stream(decoder->format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (decoder->streamIndex_ < 0 || !codec) return nullptr;
    const AVStream* stream = decoder->format_->streams[decoder->streamIndex_];
    decoder->codec_ = avcodec_alloc_context3(codec);
    if (!decoder->codec_ || avcodec_parameters_to_context(decoder->codec_, stream->codecpar) < 0) return nullptr;
    // Gives the decoder the unit in which this stream's packet timestamps are counted.
    decoder->codec_->pkt_timebase = stream->time_base;
    if (avcodec_open2(decoder->codec_, codec, nullptr) < 0) return nullptr;
    FfmpegSampleSource& source = decoder->source_;
    source.sampleFormat = decoder->codec_->sample_fmt;
    source.sampleRate = decoder->codec_->sample_rate;
    // A deep copy, because a custom channel layout can own memory; the destructor releases it
    // separately from the codec's.
    if (av_channel_layout_copy(&source.layout, &decoder->codec_->ch_layout) < 0) return nullptr;
    if (source.sampleFormat == AV_SAMPLE_FMT_NONE || source.sampleRate <= 0 || source.layout.nb_channels <= 0)
        return nullptr;
    decoder->packet_ = av_packet_alloc();
    decoder->frame_ = av_frame_alloc();
    if (!decoder->packet_ || !decoder->frame_) return nullptr;
    return decoder;
}

FfmpegAudioDecoder::~FfmpegAudioDecoder()
{
    // io_ is destroyed only after this body, so the byte input still exists while the demuxer
    // closes.
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    // Frees a context that was never opened too; it leaves our byte input to us.
    avformat_close_input(&format_);
    av_channel_layout_uninit(&source_.layout);
}

bool FfmpegAudioDecoder::hasStreamFormat(const AVFrame& frame) const
{
    // Only the number of channels is compared, so a frame with the same count in another channel
    // order passes.
    return frame.format == source_.sampleFormat && frame.sample_rate == source_.sampleRate &&
           frame.ch_layout.nb_channels == source_.layout.nb_channels;
}

FfmpegAudioDecoder::Step FfmpegAudioDecoder::next()
{
    for (;;) {
        // Frames are taken before another packet is sent because one packet can yield several;
        // EAGAIN means the codec needs more input.
        const int received = avcodec_receive_frame(codec_, frame_);
        if (received == 0) {
            if (hasStreamFormat(*frame_)) return Step::frame;
            av_frame_unref(frame_);
            skippedDamage_ = true;
            continue;
        }
        if (received == AVERROR_EOF) return Step::end;
        if (received != AVERROR(EAGAIN)) {
            skippedDamage_ = true;
            // A decoder that fails while flushing has nothing more to give.
            if (draining_) return Step::end;
            continue;
        }
        // While draining nothing more is read; should the codec still ask for input, the repeated
        // flush below is refused and the stream ends.
        const int read = draining_ ? AVERROR_EOF : av_read_frame(format_, packet_);
        if (read < 0) {
            // A read error counts as damage, a normal end of file does not; both go on to flush
            // the codec.
            if (read != AVERROR_EOF) skippedDamage_ = true;
            draining_ = true;
            // A null packet tells the codec that input is over, so it releases the frames it has
            // delayed.
            if (avcodec_send_packet(codec_, nullptr) < 0) return Step::end;
            continue;
        }
        // Packets of other streams, such as cover art, are dropped without counting as damage.
        const int sent = packet_->stream_index == streamIndex_ ? avcodec_send_packet(codec_, packet_) : 0;
        // Each packet read holds a reference that must be released, whether or not it was sent.
        av_packet_unref(packet_);
        if (sent < 0) skippedDamage_ = true;
    }
}

}  // namespace ostrel::platform
