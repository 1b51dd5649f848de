#include "platform/ffmpeg/FfmpegAudioDecoder.hpp"

namespace ostrel::platform {

std::unique_ptr<FfmpegAudioDecoder> FfmpegAudioDecoder::open(const std::string& path)
{
    std::unique_ptr<FfmpegAudioDecoder> decoder(new FfmpegAudioDecoder());
    // The path names a local file: the "file:" prefix keeps a colon in it from selecting another
    // protocol, and the white list keeps a playlist-like file from opening anything but files.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&decoder->format_, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return nullptr;
    if (avformat_find_stream_info(decoder->format_, nullptr) < 0) return nullptr;
    const AVCodec* codec = nullptr;
    decoder->streamIndex_ = av_find_best_stream(decoder->format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (decoder->streamIndex_ < 0 || !codec) return nullptr;
    const AVStream* stream = decoder->format_->streams[decoder->streamIndex_];
    decoder->codec_ = avcodec_alloc_context3(codec);
    if (!decoder->codec_ || avcodec_parameters_to_context(decoder->codec_, stream->codecpar) < 0) return nullptr;
    decoder->codec_->pkt_timebase = stream->time_base;
    if (avcodec_open2(decoder->codec_, codec, nullptr) < 0) return nullptr;
    if (decoder->codec_->sample_rate <= 0 || decoder->codec_->ch_layout.nb_channels <= 0) return nullptr;
    decoder->packet_ = av_packet_alloc();
    decoder->frame_ = av_frame_alloc();
    if (!decoder->packet_ || !decoder->frame_) return nullptr;
    return decoder;
}

FfmpegAudioDecoder::~FfmpegAudioDecoder()
{
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
}

FfmpegAudioDecoder::Step FfmpegAudioDecoder::next()
{
    for (;;) {
        const int received = avcodec_receive_frame(codec_, frame_);
        if (received == 0) return Step::frame;
        if (received == AVERROR_EOF) return Step::end;
        if (received != AVERROR(EAGAIN) || draining_) return Step::error;
        const int read = av_read_frame(format_, packet_);
        if (read == AVERROR_EOF) {
            draining_ = true;
            if (avcodec_send_packet(codec_, nullptr) < 0) return Step::error;
            continue;
        }
        if (read < 0) return Step::error;
        const int sent = packet_->stream_index == streamIndex_ ? avcodec_send_packet(codec_, packet_) : 0;
        av_packet_unref(packet_);
        if (sent < 0) return Step::error;
    }
}

}  // namespace ostrel::platform
