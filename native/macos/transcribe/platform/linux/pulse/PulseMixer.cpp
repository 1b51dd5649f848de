/*
 * Queues samples per stream and adds the queues together, sample by sample, when a cycle is
 * pulled. Pushed data goes to the back of a stream's queue and pull() takes from the front of the
 * streams marked playing; a stream gets that mark when its queue reaches its reserve and loses it
 * when a pull finds too little. One mutex guards all of this, so pushing and pulling may happen on
 * different threads.
 */
#include "platform/linux/pulse/PulseMixer.hpp"

#include <algorithm>

namespace ostrel::platform::pulse {

// A reserve of 0 becomes 1, since canPlay() would otherwise accept an empty stream. The maximum is
// raised to at least the clamped reserve, which relies on reserveFrames_ being declared before
// maximumFrames_.
PulseMixer::PulseMixer(std::size_t reserveFrames, std::size_t maximumFrames)
    : reserveFrames_(std::max<std::size_t>(reserveFrames, 1)), maximumFrames_(std::max(maximumFrames, reserveFrames_))
{
}

void PulseMixer::addStream(std::uint64_t stream, bool startsAtSound)
{
    std::lock_guard lock(mutex_);
    const auto [entry, added] = streams_.try_emplace(stream);
    if (!added) return;
    entry->second.reserve = reserveFrames_;
    entry->second.awaitingSound = startsAtSound;
}

void PulseMixer::removeStream(std::uint64_t stream)
{
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(stream);
    if (found == streams_.end()) return;
    if (found->second.samples.empty()) {
        streams_.erase(found);
        return;
    }
    found->second.removed = true;
    // Nothing more can be pushed to a removed stream, so a tail shorter than the reserve would
    // otherwise wait for ever.
    found->second.playing = true;
}

void PulseMixer::push(std::uint64_t stream, const float* samples, std::size_t frames)
{
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(stream);
    if (found == streams_.end() || found->second.removed) return;
    append(found->second, samples, frames);
}

void PulseMixer::pushSilence(std::uint64_t stream, std::size_t frames)
{
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(stream);
    if (found == streams_.end() || found->second.removed || found->second.awaitingSound) return;
    found->second.samples.insert(found->second.samples.end(), frames, 0.0f);
    trim(found->second);
}

void PulseMixer::append(Stream& stream, const float* samples, std::size_t frames) const
{
    const float* from = samples;
    const float* const end = samples + frames;
    if (stream.awaitingSound) {
        from = std::find_if(samples, end, [](float sample) { return sample != 0.0f; });
        if (from == end) return;
        stream.awaitingSound = false;
    }
    stream.samples.insert(stream.samples.end(), from, end);
    trim(stream);
}

// Drops the oldest samples. With a maximum of 4800 and a reserve of 480, 4801 queued samples lose
// 4321 and keep the newest 480. The reserve does not exceed the maximum, so the subtraction cannot
// wrap.
void PulseMixer::trim(Stream& stream) const
{
    if (stream.samples.size() <= maximumFrames_) return;
    stream.samples.erase(stream.samples.begin(),
                         stream.samples.begin() + static_cast<std::ptrdiff_t>(stream.samples.size() - stream.reserve));
}

bool PulseMixer::canPlay(const Stream& stream) { return stream.samples.size() >= stream.reserve; }

bool PulseMixer::hasAudio()
{
    std::lock_guard lock(mutex_);
    return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) { return canPlay(entry.second); });
}

void PulseMixer::pull(float* out, std::size_t frames)
{
    std::fill(out, out + frames, 0.0f);
    std::lock_guard lock(mutex_);
    for (auto entry = streams_.begin(); entry != streams_.end();) {
        Stream& stream = entry->second;
        if (!stream.playing && canPlay(stream)) stream.playing = true;
        if (!stream.playing) {
            ++entry;
            continue;
        }
        const std::size_t taken = std::min(frames, stream.samples.size());
        for (std::size_t i = 0; i < taken; ++i) out[i] += stream.samples[i];
        stream.samples.erase(stream.samples.begin(), stream.samples.begin() + static_cast<std::ptrdiff_t>(taken));
        if (stream.removed && stream.samples.empty()) {
            entry = streams_.erase(entry);
            continue;
        }
        // Ran dry: build a larger reserve before playing on.
        if (taken < frames) {
            stream.playing = false;
            // With a maximum of 4800, a reserve of 480 grows to 960, 1920 and then 2400, where it
            // stays. The outer max keeps a reserve that began above half the maximum from
            // shrinking.
            stream.reserve = std::max(stream.reserve, std::min(2 * stream.reserve, maximumFrames_ / 2));
        }
        ++entry;
    }
}

std::vector<float> PulseMixer::drain()
{
    std::lock_guard lock(mutex_);
    std::size_t longest = 0;
    for (const auto& [key, stream] : streams_) longest = std::max(longest, stream.samples.size());
    std::vector<float> mix(longest, 0.0f);
    for (auto entry = streams_.begin(); entry != streams_.end();) {
        Stream& stream = entry->second;
        for (std::size_t i = 0; i < stream.samples.size(); ++i) mix[i] += stream.samples[i];
        stream.samples.clear();
        // A stream that stays must fill its reserve again before pull() plays it.
        stream.playing = false;
        entry = stream.removed ? streams_.erase(entry) : std::next(entry);
    }
    return mix;
}

}  // namespace ostrel::platform::pulse
