/*
 * Runs pushed audio through libswresample into scratch planes and from there into a FIFO, which
 * take and takeInto empty at the caller's pace. The scratch planes carry nothing from one call to
 * the next and are replaced only when a larger size is needed. After the last push, finish moves
 * the resampler's remaining delay into the same FIFO, so the tail is taken like the rest.
 */
#include "platform/ffmpeg/FfmpegResampler.hpp"

#include <algorithm>
#include <vector>

#include "platform/ffmpeg/FfmpegSampleLayout.hpp"

namespace ostrel::platform {

namespace {

// FFmpeg's own matrix spreads mono at -3 dB and sums stereo at -3 dB per side, which clips
// loud float input. Mono is copied to every channel, and every channel averaged into mono.
bool setMonoMatrix(SwrContext* swr, int inChannels, int outChannels)
{
    if (inChannels == outChannels || (inChannels != 1 && outChannels != 1)) return true;
    // Stereo to mono gets weights 0.5 and 0.5, so two full-scale channels still sum to 1.0; mono
    // to stereo gets 1.0 for each output.
    std::vector<double> matrix(std::size_t(inChannels) * outChannels, inChannels == 1 ? 1.0 : 1.0 / inChannels);
    return swr_set_matrix(swr, matrix.data(), inChannels) == 0;
}

}  // namespace

std::unique_ptr<FfmpegResampler> FfmpegResampler::make(const FfmpegSampleSource& from, const AudioFormat& to)
{
    AVChannelLayout inLayout{};
    // A source with an unspecified or invalid layout is given the default one for its channel
    // count; without a positive count there is nothing to go on.
    if (from.layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&from.layout) == 0) {
        if (from.layout.nb_channels <= 0) return nullptr;
        inLayout = avChannelLayout(std::uint32_t(from.layout.nb_channels));
    } else if (av_channel_layout_copy(&inLayout, &from.layout) < 0) {
        return nullptr;
    }
    AVChannelLayout outLayout = avChannelLayout(to.channelCount());
    const std::optional<int> outRate = avSampleRate(to.sampleRate());
    SwrContext* swr = nullptr;
    int status = outRate && from.sampleRate > 0
                     ? swr_alloc_set_opts2(&swr, &outLayout, avSampleFormat(to), *outRate, &inLayout, from.sampleFormat,
                                           from.sampleRate, 0, nullptr)
                     : -1;
    // The matrix has to be set between allocation and swr_init, which builds the mixing from it.
    if (status == 0 && !setMonoMatrix(swr, inLayout.nb_channels, outLayout.nb_channels)) status = -1;
    if (status == 0) status = swr_init(swr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    // 4096 frames is only the starting size: av_audio_fifo_write enlarges the queue when needed.
    AVAudioFifo* fifo = status == 0 ? av_audio_fifo_alloc(avSampleFormat(to), int(to.channelCount()), 4096) : nullptr;
    if (!fifo) {
        swr_free(&swr);
        return nullptr;
    }
    return std::unique_ptr<FfmpegResampler>(new FfmpegResampler(swr, fifo, to));
}

std::unique_ptr<FfmpegResampler> FfmpegResampler::make(const AudioFormat& from, const AudioFormat& to)
{
    const std::optional<int> rate = avSampleRate(from.sampleRate());
    if (!rate) return nullptr;
    return make(FfmpegSampleSource{avSampleFormat(from), *rate, avChannelLayout(from.channelCount())}, to);
}

FfmpegResampler::~FfmpegResampler()
{
    // All planes share one block that starts at scratch_[0], so two frees release everything: the
    // samples, then the pointer array.
    if (scratch_) av_freep(&scratch_[0]);
    av_freep(&scratch_);
    av_audio_fifo_free(fifo_);
    swr_free(&swr_);
}

bool FfmpegResampler::reserve(int frames)
{
    if (frames <= scratchFrames_) return true;
    if (scratch_) av_freep(&scratch_[0]);
    av_freep(&scratch_);
    // Forgetting the old size first means a failed allocation cannot leave a size that promises
    // freed memory.
    scratchFrames_ = 0;
    if (av_samples_alloc_array_and_samples(&scratch_, nullptr, int(to_.channelCount()), frames, avSampleFormat(to_),
                                           0) < 0) {
        return false;
    }
    scratchFrames_ = frames;
    return true;
}

bool FfmpegResampler::convert(const std::uint8_t* const* planes, int frames)
{
    // This is an upper bound that counts what the resampler already holds back. Reserving at least
    // one frame makes sure scratch_ is allocated even when no output is expected.
    const int room = swr_get_out_samples(swr_, frames);
    if (room < 0 || !reserve(std::max(room, 1))) return false;
    const int produced = swr_convert(swr_, scratch_, scratchFrames_, const_cast<const std::uint8_t**>(planes), frames);
    if (produced < 0) return false;
    // No output is not a failure: a short input may stay inside the resampler until more arrives.
    return produced == 0 || av_audio_fifo_write(fifo_, reinterpret_cast<void**>(scratch_), produced) == produced;
}

bool FfmpegResampler::push(const std::uint8_t* const* planes, int frames)
{
    // An empty push succeeds without reaching swr_convert, where missing input would mean draining
    // the end of the stream.
    return frames <= 0 || convert(planes, frames);
}

bool FfmpegResampler::push(const PCMBuffer& buffer)
{
    const std::vector<std::uint8_t*> planes = planePointers(buffer, 0);
    return push(planes.data(), int(buffer.frameLength()));
}

bool FfmpegResampler::finish()
{
    // With no input, swr_convert hands out what it holds back; it answers 0 once empty.
    for (;;) {
        if (!reserve(4096)) return false;
        const int produced = swr_convert(swr_, scratch_, scratchFrames_, nullptr, 0);
        if (produced < 0) return false;
        if (produced == 0) return true;
        if (av_audio_fifo_write(fifo_, reinterpret_cast<void**>(scratch_), produced) != produced) return false;
    }
}

int FfmpegResampler::available() const
{
    return av_audio_fifo_size(fifo_);
}

int FfmpegResampler::take(std::uint8_t** planes, int maxFrames)
{
    // With 1500 frames queued and 1024 asked for, the first call moves 1024 and the next 476. A
    // failed read counts as 0 frames moved.
    const int frames = std::min(maxFrames, available());
    if (frames <= 0) return 0;
    return std::max(av_audio_fifo_read(fifo_, reinterpret_cast<void**>(planes), frames), 0);
}

void FfmpegResampler::takeInto(PCMBuffer& buffer)
{
    const std::uint32_t filled = buffer.frameLength();
    // The pointers start just past the frames already there: with a capacity of 4096 and 1000
    // filled, at most 3096 are appended.
    std::vector<std::uint8_t*> planes = planePointers(buffer, filled);
    const int moved = take(planes.data(), int(buffer.frameCapacity() - filled));
    buffer.setFrameLength(filled + std::uint32_t(moved));
}

}  // namespace ostrel::platform
