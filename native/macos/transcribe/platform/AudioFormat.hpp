#pragma once

#include <cstdint>
#include <optional>

#include "platform/AudioTypes.hpp"

namespace ostrel::platform {

enum class SampleType { int16, float32 };

// A PCM format: sample type, rate, channel count and layout. Two formats are equal when all
// four agree.
class AudioFormat {
public:
    // No value when the rate is not a positive finite number or the channel count is 0 or above 64.
    static std::optional<AudioFormat> make(SampleType sampleType, double sampleRate, std::uint32_t channels,
                                           bool interleaved);
    // Linear PCM of 16-bit integers or 32-bit floats only; no value for anything else.
    static std::optional<AudioFormat> fromStreamDescription(const AudioStreamBasicDescription& description);

    SampleType sampleType() const { return sampleType_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channels_; }
    bool isInterleaved() const { return interleaved_; }
    // Bytes of one sample of one channel.
    std::uint32_t bytesPerSample() const { return sampleType_ == SampleType::int16 ? 2 : 4; }
    // A mono format counts as non-interleaved: its one buffer holds one channel either way.
    AudioStreamBasicDescription streamDescription() const;

    bool operator==(const AudioFormat& other) const;

private:
    AudioFormat(SampleType sampleType, double sampleRate, std::uint32_t channels, bool interleaved)
        : sampleType_(sampleType), sampleRate_(sampleRate), channels_(channels), interleaved_(interleaved)
    {
    }

    SampleType sampleType_;
    double sampleRate_;
    std::uint32_t channels_;
    bool interleaved_;
};

}  // namespace ostrel::platform
