/*
 * Mixes several streams of samples into one output, one float per frame. Pushed samples wait in a
 * buffer per stream, and pull() adds up the streams that are playing. A stream starts once its
 * reserve is filled, and pauses to build a larger one when it runs dry. One mutex guards all
 * streams; the helpers that take a Stream expect it to be held already.
 */
#include "platform/linux/pulse/PulseMixer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ostrel::platform::pulse {

// A reserve of at least 1 keeps an empty stream from counting as playable. maximumFrames_ reads
// reserveFrames_, so the latter must be declared first in the class.
PulseMixer::PulseMixer(std::size_t reserveFrames, std::size_t maximumFrames, std::size_t joinFrames)
    : reserveFrames_(std::max<std::size_t>(reserveFrames, 1)),
      maximumFrames_(std::max(maximumFrames, reserveFrames_)),
      joinFrames_(joinFrames)
{
}

void PulseMixer::addStream(std::uint64_t stream, bool startsAtSound)
{
    std::lock_guard lock(mutex_);
    // Adding a known stream again leaves its buffer, reserve and flags untouched.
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
    // No more samples will come, so a remainder shorter than the reserve would wait for ever; it
    // plays at once, and pull() or drain() erases the stream when it is empty.
    found->second.playing = true;
}

void PulseMixer::rejoinStream(std::uint64_t stream)
{
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(stream);
    if (found == streams_.end() || found->second.removed) return;
    found->second.rejoining = true;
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
    const std::vector<float> silence(frames, 0.0f);
    push(stream, silence.data(), silence.size());
}

void PulseMixer::append(Stream& stream, const float* samples, std::size_t frames) const
{
    const float* from = samples;
    const float* const end = samples + frames;
    if (stream.awaitingSound) {
        // Leading zeros are dropped, so 0, 0, 0.2, 0 is stored as 0.2, 0. A push of nothing but
        // zeros leaves the stream still waiting.
        from = std::find_if(samples, end, [](float sample) { return sample != 0.0f; });
        if (from == end) return;
        stream.awaitingSound = false;
    }
    // An empty push keeps the rejoin pending. With joinFrames_ 4 and 10 samples held, the next 4
    // samples are blended into held samples 6 to 9 and later ones are appended; with nothing held
    // there is no blend.
    if (stream.rejoining && from != end) {
        stream.rejoining = false;
        stream.blendLength = std::min(joinFrames_, stream.samples.size());
        stream.blendLeft = stream.blendLength;
    }
    // A blend may span several pushes. Nothing is appended until it ends, so the samples still to
    // blend are the last blendLeft ones in the buffer. For a length of 4 the gain runs from about
    // 0.04 to 0.96.
    for (; from != end && stream.blendLeft > 0; ++from, --stream.blendLeft) {
        // Raised cosine: the two gains add up to one, and neither starts or ends with a step.
        const std::size_t at = stream.blendLength - stream.blendLeft;
        const auto gain = static_cast<float>(
            0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(at) + 0.5) / static_cast<double>(stream.blendLength)));
        float& held = stream.samples[stream.samples.size() - stream.blendLeft];
        held = held * (1.0f - gain) + *from * gain;
    }
    stream.samples.insert(stream.samples.end(), from, end);
    trim(stream);
}

void PulseMixer::dropFront(Stream& stream, std::size_t frames)
{
    // The caller must not ask for more frames than are held.
    stream.samples.erase(stream.samples.begin(), stream.samples.begin() + static_cast<std::ptrdiff_t>(frames));
    // Frames played before the new source reached them are out of the crossfade.
    stream.blendLeft = std::min(stream.blendLeft, stream.samples.size());
}

void PulseMixer::trim(Stream& stream) const
{
    if (stream.samples.size() <= maximumFrames_) return;
    // Falls back to the reserve rather than the maximum: with a maximum of 1000 and a reserve of
    // 200, 1001 samples lose the oldest 801. The reserve never exceeds the maximum, so the
    // subtraction cannot wrap.
    dropFront(stream, stream.samples.size() - stream.reserve);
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
        // The reserve matters only for starting; a playing stream goes on below it until it runs
        // dry.
        if (!stream.playing && canPlay(stream)) stream.playing = true;
        if (!stream.playing) {
            ++entry;
            continue;
        }
        const std::size_t taken = std::min(frames, stream.samples.size());
        for (std::size_t i = 0; i < taken; ++i) out[i] += stream.samples[i];
        dropFront(stream, taken);
        if (stream.removed && stream.samples.empty()) {
            entry = streams_.erase(entry);
            continue;
        }
        // Ran dry: build a larger reserve before playing on.
        if (taken < frames) {
            stream.playing = false;
            // Doubles up to half the maximum, and the outer max keeps a reserve already above that
            // from shrinking. With a maximum of 1000, 300 becomes 500 and 600 stays 600.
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
    // Streams are lined up at their oldest sample and ignore their reserve, so buffers of 3 and 5
    // samples give a mix of 5.
    std::vector<float> mix(longest, 0.0f);
    for (auto entry = streams_.begin(); entry != streams_.end();) {
        Stream& stream = entry->second;
        for (std::size_t i = 0; i < stream.samples.size(); ++i) mix[i] += stream.samples[i];
        dropFront(stream, stream.samples.size());
        // Streams that stay must fill their reserve again before pull() plays them.
        stream.playing = false;
        entry = stream.removed ? streams_.erase(entry) : std::next(entry);
    }
    return mix;
}

}  // namespace ostrel::platform::pulse
