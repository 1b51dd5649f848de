#include "platform/linux/pulse/PulseMixer.hpp"

#include <algorithm>

namespace ostrel::platform::pulse {

PulseMixer::PulseMixer(std::size_t reserveFrames, std::size_t maximumFrames)
    : reserveFrames_(reserveFrames), maximumFrames_(std::max(maximumFrames, reserveFrames))
{
}

void PulseMixer::addStream(std::uint64_t stream)
{
    std::lock_guard lock(mutex_);
    streams_.try_emplace(stream);
}

void PulseMixer::removeStream(std::uint64_t stream)
{
    std::lock_guard lock(mutex_);
    streams_.erase(stream);
}

void PulseMixer::push(std::uint64_t stream, const float* samples, std::size_t frames)
{
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(stream);
    if (found == streams_.end()) return;
    found->second.samples.insert(found->second.samples.end(), samples, samples + frames);
    trim(found->second);
}

void PulseMixer::pushSilence(std::uint64_t stream, std::size_t frames)
{
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(stream);
    if (found == streams_.end()) return;
    found->second.samples.insert(found->second.samples.end(), frames, 0.0f);
    trim(found->second);
}

void PulseMixer::trim(Stream& stream) const
{
    if (stream.samples.size() <= maximumFrames_) return;
    stream.samples.erase(stream.samples.begin(),
                         stream.samples.begin() + static_cast<std::ptrdiff_t>(stream.samples.size() - reserveFrames_));
}

void PulseMixer::pull(float* out, std::size_t frames)
{
    std::fill(out, out + frames, 0.0f);
    std::lock_guard lock(mutex_);
    for (auto& [key, stream] : streams_) {
        if (!stream.playing && stream.samples.size() >= std::max<std::size_t>(reserveFrames_, 1)) stream.playing = true;
        if (!stream.playing) continue;
        const std::size_t taken = std::min(frames, stream.samples.size());
        for (std::size_t i = 0; i < taken; ++i) out[i] += stream.samples[i];
        stream.samples.erase(stream.samples.begin(), stream.samples.begin() + static_cast<std::ptrdiff_t>(taken));
        // Ran dry: build the reserve up again before playing on.
        if (taken < frames) stream.playing = false;
    }
}

}  // namespace ostrel::platform::pulse
