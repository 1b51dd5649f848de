/*
 * Converts audio on demand by looping between the resampler and the caller's input block until the
 * output is full, input runs dry or the stream ends. The end and failure flags persist across
 * calls, so after a conversion failure each later call reports an error.
 */
#include "platform/ffmpeg/FfmpegAudioConverter.hpp"

namespace ostrel::platform {

std::unique_ptr<FfmpegAudioConverter> FfmpegAudioConverter::make(const AudioFormat& from, const AudioFormat& to)
{
    std::unique_ptr<FfmpegResampler> resampler = FfmpegResampler::make(from, to);
    if (!resampler) return nullptr;
    return std::unique_ptr<FfmpegAudioConverter>(new FfmpegAudioConverter(from, std::move(resampler)));
}

ConverterOutputStatus FfmpegAudioConverter::convert(PCMBuffer& output, const ConverterInputBlock& input)
{
    output.setFrameLength(0);
    // A mismatched output format fails this call alone, since failed_ stays unset.
    if (failed_ || !(output.format() == resampler_->outputFormat())) return ConverterOutputStatus::error;
    for (;;) {
        resampler_->takeInto(output);
        if (output.frameLength() == output.frameCapacity()) return ConverterOutputStatus::haveData;
        // A last partial buffer still counts as data; the end is reported by the next call, which
        // finds nothing left.
        if (ended_) return output.frameLength() > 0 ? ConverterOutputStatus::haveData : ConverterOutputStatus::endOfStream;
        ConverterInputStatus status = ConverterInputStatus::haveData;
        const std::shared_ptr<PCMBuffer> buffer = input(status);
        switch (status) {
        case ConverterInputStatus::haveData:
            if (!buffer || !(buffer->format() == from_) || !resampler_->push(*buffer)) {
                failed_ = true;
                return ConverterOutputStatus::error;
            }
            break;
        case ConverterInputStatus::noDataNow:
            // Frames already placed in the output stay there, so the caller should check its
            // length here too.
            return ConverterOutputStatus::inputRanDry;
        case ConverterInputStatus::endOfStream:
            ended_ = true;
            // Flushes the held-back tail, which the next pass of the loop collects.
            if (!resampler_->finish()) {
                failed_ = true;
                return ConverterOutputStatus::error;
            }
            break;
        default:
            failed_ = true;
            return ConverterOutputStatus::error;
        }
    }
}

}  // namespace ostrel::platform
