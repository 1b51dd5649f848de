/*
 * Builds PCM buffers over memory they own or memory a buffer list lends, and hands out typed
 * pointers to their sample arrays. Both factories fill the same pointer table, so the accessors
 * need not know who owns the bytes. A made buffer starts with length 0, a wrapped one full.
 */
#include "platform/PCMBuffer.hpp"

#include <new>

namespace ostrel::platform {

std::shared_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity)
{
    if (frameCapacity == 0) return nullptr;
    std::shared_ptr<PCMBuffer> buffer(new (std::nothrow) PCMBuffer(format, frameCapacity));
    if (!buffer) return nullptr;
    const std::uint32_t arrays = buffer->arrayCount();
    // Two non-interleaved float32 channels of 100 frames give two arrays of 400 bytes, the second
    // starting at byte 400; interleaved, they give one array of 800.
    const std::size_t samplesPerArray = std::size_t(frameCapacity) * (format.isInterleaved() ? format.channelCount() : 1);
    const std::size_t bytesPerArray = samplesPerArray * format.bytesPerSample();
    try {
        buffer->storage_.assign(bytesPerArray * arrays, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The pointers lead into storage_, so it must not be resized once they are taken.
    for (std::uint32_t array = 0; array < arrays; ++array) {
        buffer->arrays_.push_back(buffer->storage_.data() + bytesPerArray * array);
    }
    return buffer;
}

std::shared_ptr<PCMBuffer> PCMBuffer::wrap(const AudioFormat& format, const AudioBufferList& list)
{
    const std::uint32_t channelsPerArray = format.isInterleaved() ? format.channelCount() : 1;
    const std::uint32_t arrays = format.isInterleaved() ? 1 : format.channelCount();
    if (list.mBuffers.size() != arrays) return nullptr;
    const std::uint32_t bytesPerFrame = format.bytesPerSample() * channelsPerArray;
    // Division drops a trailing partial frame: 1027 bytes of interleaved int16 stereo, 4 bytes a
    // frame, wrap as 256 frames.
    const std::uint32_t frames = list.mBuffers.front().mDataByteSize / bytesPerFrame;
    for (const AudioBuffer& buffer : list.mBuffers) {
        if (buffer.mNumberChannels != channelsPerArray) return nullptr;
        if (buffer.mDataByteSize / bytesPerFrame != frames) return nullptr;
        // A null pointer is accepted only for an empty list, where there are no samples to reach.
        if (frames > 0 && buffer.mData == nullptr) return nullptr;
    }
    std::shared_ptr<PCMBuffer> wrapped(new (std::nothrow) PCMBuffer(format, frames));
    if (!wrapped) return nullptr;
    for (const AudioBuffer& buffer : list.mBuffers) wrapped->arrays_.push_back(buffer.mData);
    wrapped->frameLength_ = frames;
    return wrapped;
}

bool PCMBuffer::setFrameLength(std::uint32_t frames)
{
    // Samples are not cleared when the length grows; the added frames show whatever the arrays
    // hold.
    if (frames > frameCapacity_) return false;
    frameLength_ = frames;
    return true;
}

std::uint32_t PCMBuffer::arrayCount() const
{
    return format_.isInterleaved() ? 1 : format_.channelCount();
}

void* PCMBuffer::arrayData(std::uint32_t array) const
{
    if (array >= arrays_.size()) return nullptr;
    return arrays_[array];
}

std::int16_t* PCMBuffer::int16ChannelData(std::uint32_t array) const
{
    if (format_.sampleType() != SampleType::int16) return nullptr;
    return static_cast<std::int16_t*>(arrayData(array));
}

float* PCMBuffer::floatChannelData(std::uint32_t array) const
{
    if (format_.sampleType() != SampleType::float32) return nullptr;
    return static_cast<float*>(arrayData(array));
}

}  // namespace ostrel::platform
