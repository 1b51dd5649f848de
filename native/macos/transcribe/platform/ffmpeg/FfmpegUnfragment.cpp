/*
 * Copies the one audio stream of a recording into a newly muxed file, packet by packet, then puts
 * that file in the old one's place. unfragment() asks OutputFile for a second descriptor, and
 * Remux reads from the first and writes to the second with shifted timestamps. The replacement is
 * put in place only after the trailer is written and the output closed; on a failure before that,
 * the replacement's destructor discards it.
 */
#include "platform/ffmpeg/FfmpegUnfragment.hpp"

#include <algorithm>

#include "platform/ffmpeg/FfmpegDescriptorIO.hpp"

namespace ostrel::platform {

namespace {

class Remux {
public:
    ~Remux()
    {
        // run() can return at any step, so this copes with a half-built state. Neither libavformat
        // call below closes an I/O context the caller supplied, hence the separate
        // closeDescriptorIO() calls.
        av_packet_free(&packet_);
        if (output_) closeDescriptorIO(output_->pb);
        avformat_free_context(output_);
        avformat_close_input(&input_);
        closeDescriptorIO(inputIO_);
    }

    bool run(int from, int to, const AVOutputFormat* muxer, std::int64_t frames, int priming)
    {
        inputIO_ = openDescriptorIO(from, false);
        input_ = avformat_alloc_context();
        if (!inputIO_ || !input_) return false;
        input_->pb = inputIO_;
        // On failure avformat_open_input() frees the context and nulls input_, so the destructor
        // does not free it again.
        if (avformat_open_input(&input_, nullptr, nullptr, nullptr) < 0 ||
            avformat_find_stream_info(input_, nullptr) < 0 || input_->nb_streams != 1) {
            return false;
        }
        const AVStream* source = input_->streams[0];
        if (source->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || source->codecpar->sample_rate <= 0) return false;
        if (avformat_alloc_output_context2(&output_, muxer, nullptr, nullptr) < 0) return false;
        AVStream* target = avformat_new_stream(output_, nullptr);
        if (!target || avcodec_parameters_copy(target->codecpar, source->codecpar) < 0) return false;
        // A tag copied from the input may not suit the output container; zero lets the muxer
        // choose.
        target->codecpar->codec_tag = 0;
        target->time_base = source->time_base;
        packet_ = av_packet_alloc();
        output_->pb = openDescriptorIO(to, true);
        if (!packet_ || !output_->pb) return false;
        // The edit list is counted in the movie's time scale: at the sample rate it is exact to
        // the frame, where the default of 1000 rounds it to a millisecond.
        AVDictionary* muxing = nullptr;
        av_dict_set_int(&muxing, "movie_timescale", source->codecpar->sample_rate, 0);
        const int header = avformat_write_header(output_, &muxing);
        av_dict_free(&muxing);
        if (header < 0) return false;

        // Timestamps restart at minus the priming, which the muxer turns into the edit list;
        // durations are cut at the end of what was recorded, hiding the encoder's padding.
        const AVRational frameTime{1, source->codecpar->sample_rate};
        const std::int64_t shiftToStart = av_rescale_q(priming, frameTime, source->time_base);
        const std::int64_t end = av_rescale_q(frames, frameTime, source->time_base);
        std::int64_t first = AV_NOPTS_VALUE;
        int read;
        while ((read = av_read_frame(input_, packet_)) >= 0) {
            if (first == AV_NOPTS_VALUE) first = packet_->dts;
            packet_->pts -= first + shiftToStart;
            packet_->dts -= first + shiftToStart;
            // With a time base of one frame, priming 1024 and frames 1500, packets of 1024 land at
            // -1024, 0, 1024 and 2048 and last 1024, 1024, 476 and 0.
            packet_->duration = std::clamp<std::int64_t>(end - packet_->pts, 0, packet_->duration);
            packet_->stream_index = target->index;
            // Writing the header may have changed the target's time base, so it is read only now.
            av_packet_rescale_ts(packet_, source->time_base, target->time_base);
            const int written = av_write_frame(output_, packet_);
            av_packet_unref(packet_);
            if (written < 0) return false;
        }
        // Any error but end of file means packets are missing, and the copy must not replace the
        // recording.
        if (read != AVERROR_EOF || av_write_trailer(output_) < 0) return false;
        return closeDescriptorIO(output_->pb) == 0;
    }

private:
    AVIOContext* inputIO_ = nullptr;
    AVFormatContext* input_ = nullptr;
    AVFormatContext* output_ = nullptr;
    AVPacket* packet_ = nullptr;
};

}  // namespace

bool unfragment(const OutputFile& file, const AVOutputFormat* muxer, std::int64_t frames, int priming)
{
    std::optional<OutputFile::Replacement> replacement = file.beginReplacement();
    // The Remux temporary lives until the whole expression ends, after replaceWith(), so the
    // output is finished by run()'s own close and not by the destructor.
    return replacement && Remux().run(file.descriptor(), replacement->descriptor(), muxer, frames, priming) &&
           file.replaceWith(*replacement);
}

}  // namespace ostrel::platform
