#include "platform/ffmpeg/FfmpegUnfragment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace ostrel::platform {

namespace {

class Remux {
public:
    ~Remux()
    {
        av_packet_free(&packet_);
        if (output_) avio_closep(&output_->pb);
        avformat_free_context(output_);
        avformat_close_input(&input_);
    }

    bool run(const std::string& from, const std::string& to, const AVOutputFormat* muxer, std::int64_t frames,
             int priming)
    {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const int opened = avformat_open_input(&input_, ("file:" + from).c_str(), nullptr, &options);
        av_dict_free(&options);
        if (opened < 0 || avformat_find_stream_info(input_, nullptr) < 0 || input_->nb_streams != 1) return false;
        const AVStream* source = input_->streams[0];
        if (source->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || source->codecpar->sample_rate <= 0) return false;
        if (avformat_alloc_output_context2(&output_, muxer, nullptr, to.c_str()) < 0) return false;
        AVStream* target = avformat_new_stream(output_, nullptr);
        if (!target || avcodec_parameters_copy(target->codecpar, source->codecpar) < 0) return false;
        target->codecpar->codec_tag = 0;
        target->time_base = source->time_base;
        packet_ = av_packet_alloc();
        if (!packet_ || avio_open(&output_->pb, ("file:" + to).c_str(), AVIO_FLAG_WRITE) < 0) return false;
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
            packet_->duration = std::clamp<std::int64_t>(end - packet_->pts, 0, packet_->duration);
            packet_->stream_index = target->index;
            av_packet_rescale_ts(packet_, source->time_base, target->time_base);
            const int written = av_write_frame(output_, packet_);
            av_packet_unref(packet_);
            if (written < 0) return false;
        }
        if (read != AVERROR_EOF || av_write_trailer(output_) < 0) return false;
        avio_flush(output_->pb);
        return output_->pb->error == 0 && avio_closep(&output_->pb) == 0;
    }

private:
    AVFormatContext* input_ = nullptr;
    AVFormatContext* output_ = nullptr;
    AVPacket* packet_ = nullptr;
};

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool unfragment(const std::string& path, const AVOutputFormat* muxer, std::int64_t frames, int priming)
{
    std::string temporary = folderOf(path) + "/." + nameOf(path) + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int descriptor = mkstemp(name.data());
    if (descriptor < 0) return false;
    temporary = name.data();
    // mkstemp makes the file private; the finished file keeps the permissions it was created with.
    struct stat original;
    const bool kept = stat(path.c_str(), &original) == 0 && fchmod(descriptor, original.st_mode & 07777) == 0;
    ::close(descriptor);
    const bool remuxed = kept && Remux().run(path, temporary, muxer, frames, priming);
    if (remuxed && rename(temporary.c_str(), path.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

}  // namespace ostrel::platform
