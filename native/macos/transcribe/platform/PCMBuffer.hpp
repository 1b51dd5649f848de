#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/AudioFormat.hpp"
#include "platform/AudioTypes.hpp"

namespace ostrel::platform {

// PCM audio of one format: either storage of its own, or a borrowed buffer list that it wraps
// without copying. Non-interleaved formats have one sample array per channel, interleaved
// formats a single array holding every channel.
class PCMBuffer {
public:
    // No value when the capacity is 0 or the storage cannot be had.
    static std::shared_ptr<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);
    // Wraps the list as audio of the format: the frame length follows from the first buffer's
    // byte size. No value when the list's buffer count or channel counts do not fit the format.
    // The list must outlive the buffer.
    static std::shared_ptr<PCMBuffer> wrap(const AudioFormat& format, const AudioBufferList& list);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Fails (and changes nothing) when the length exceeds the capacity.
    bool setFrameLength(std::uint32_t frames);

    // The number of sample arrays: the channel count, or 1 when interleaved.
    std::uint32_t arrayCount() const;
    // The samples of one array; nullptr when the sample type differs or the index is out of range.
    std::int16_t* int16ChannelData(std::uint32_t array) const;
    float* floatChannelData(std::uint32_t array) const;

private:
    PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity) : format_(format), frameCapacity_(frameCapacity) {}
    void* arrayData(std::uint32_t array) const;

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::uint8_t> storage_;
    std::vector<void*> arrays_;
};

}  // namespace ostrel::platform
