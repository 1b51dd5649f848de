#pragma once

// Sums the mono float audio of several capture streams into cycles of a fixed clock.
//
// Each stream keeps its own queue of samples and is read by its own position, never by when
// its data arrived, so streams stay aligned with themselves whatever their arrival jitter. A
// stream contributes only once it holds a small reserve (so ordinary jitter does not cut holes
// into its audio) and is trimmed back to that reserve when it runs far ahead of the clock (a
// device clock slightly faster than the wall clock would otherwise grow the delay without end).
// A stream that runs dry doubles its reserve, up to half the maximum: some servers deliver in
// bursts further apart than others. Missing audio is silence. A stream whose source was made
// again (a moved stream's new monitor) goes on with a short crossfade: the new source does not
// begin where the old one ended, and a step between the two would splash across the spectrum.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace ostrel::platform::pulse {

class PulseMixer {
public:
    PulseMixer(std::size_t reserveFrames, std::size_t maximumFrames, std::size_t joinFrames);

    // A stream that startsAtSound drops the silence it gets before its first sound: a whole sink's
    // monitor says nothing about when its first stream began, and an idle sink's zeros would
    // otherwise start the timeline before the audio.
    void addStream(std::uint64_t stream, bool startsAtSound = false);
    // A removed stream still plays out what it holds (the end of what it played), then goes.
    void removeStream(std::uint64_t stream);
    // The stream's next samples come from a new source: they fade in over the last joinFrames
    // it holds, which fade out.
    void rejoinStream(std::uint64_t stream);
    // Samples of a stream that is not (or no longer) added are dropped.
    void push(std::uint64_t stream, const float* samples, std::size_t frames);
    void pushSilence(std::uint64_t stream, std::size_t frames);
    // True once some stream holds enough to play.
    bool hasAudio();
    // Fills out with the next frames of the mix.
    void pull(float* out, std::size_t frames);
    // The mix of everything still queued, as long as the longest queue, which empties every queue:
    // what the streams delivered before a recording stops, held back as their reserve.
    std::vector<float> drain();

private:
    struct Stream {
        std::deque<float> samples;
        std::size_t reserve = 0;
        bool playing = false;
        bool awaitingSound = false;
        bool removed = false;
        bool rejoining = false;
        // Of the crossfade under way: its length, and how many of the held frames, counted from
        // the end, the next samples are still to be blended into.
        std::size_t blendLength = 0;
        std::size_t blendLeft = 0;
    };

    void append(Stream& stream, const float* samples, std::size_t frames) const;
    void trim(Stream& stream) const;
    static void dropFront(Stream& stream, std::size_t frames);
    static bool canPlay(const Stream& stream);

    const std::size_t reserveFrames_;
    const std::size_t maximumFrames_;
    const std::size_t joinFrames_;
    std::mutex mutex_;
    std::map<std::uint64_t, Stream> streams_;
};

}  // namespace ostrel::platform::pulse
