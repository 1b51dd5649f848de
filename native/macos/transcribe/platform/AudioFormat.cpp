/*
 * Validates PCM formats and translates them to and from the platform's stream descriptions. Both
 * factories end in the checks of make, the sole caller of the private constructor here, so the
 * other methods rely on a usable rate and channel count. A description produced here reads back as
 * an equal format.
 */
#include "platform/AudioFormat.hpp"

#include <cmath>

namespace ostrel::platform {

std::optional<AudioFormat> AudioFormat::make(SampleType sampleType, double sampleRate, std::uint32_t channels,
                                             bool interleaved)
{
    // NaN and infinity would both pass the test for a rate of 0 or less, hence the finiteness
    // check.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels == 0 || channels > 64) return std::nullopt;
    // Mono drops the interleaved flag, so mono formats made with either flag compare equal.
    return AudioFormat(sampleType, sampleRate, channels, interleaved && channels > 1);
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const AudioStreamBasicDescription& description)
{
    if (description.mFormatID != kAudioFormatLinearPCM) return std::nullopt;
    const bool isFloat = (description.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    SampleType type;
    // Float flag and width must agree: 64-bit float and 24-bit integer both give no value.
    if (isFloat && description.mBitsPerChannel == 32) {
        type = SampleType::float32;
    } else if (!isFloat && description.mBitsPerChannel == 16) {
        type = SampleType::int16;
    } else {
        return std::nullopt;
    }
    const bool interleaved = (description.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
    return make(type, description.mSampleRate, description.mChannelsPerFrame, interleaved);
}

AudioStreamBasicDescription AudioFormat::streamDescription() const
{
    AudioStreamBasicDescription description;
    description.mSampleRate = sampleRate_;
    description.mFormatID = kAudioFormatLinearPCM;
    description.mFormatFlags = kAudioFormatFlagIsPacked |
                               (sampleType_ == SampleType::float32 ? kAudioFormatFlagIsFloat
                                                                   : kAudioFormatFlagIsSignedInteger) |
                               (interleaved_ ? 0 : kAudioFormatFlagIsNonInterleaved);
    description.mFramesPerPacket = 1;
    // Without interleaving a frame covers one channel's buffer: 16-bit stereo takes 4 bytes
    // interleaved, otherwise 2.
    description.mBytesPerFrame = bytesPerSample() * (interleaved_ ? channels_ : 1);
    description.mBytesPerPacket = description.mBytesPerFrame;
    description.mChannelsPerFrame = channels_;
    description.mBitsPerChannel = bytesPerSample() * 8;
    return description;
}

bool AudioFormat::operator==(const AudioFormat& other) const
{
    // Rates compare exactly, without tolerance.
    return sampleType_ == other.sampleType_ && sampleRate_ == other.sampleRate_ && channels_ == other.channels_ &&
           interleaved_ == other.interleaved_;
}

}  // namespace ostrel::platform
