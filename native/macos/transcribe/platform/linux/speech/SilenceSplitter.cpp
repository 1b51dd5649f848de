/*
 * Turns 16-bit samples into one decibel level per 160-sample frame and searches those levels for a
 * place to cut. cutNear clamps the target, computes the levels once and first looks for the middle
 * of a long enough quiet run. If none is near enough, it slides a window over the frames within
 * reach and takes the lowest sum. The search counts in frames and the result is scaled back to
 * samples, so a cut it finds lies on a frame boundary.
 */
#include "platform/linux/speech/SilenceSplitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace ostrel::platform::SilenceSplitter {
namespace {

// 10 ms at 16 kHz, the unit minimumQuietFrames is counted in, so the two must change together.
constexpr std::size_t samplesPerFrame = 160;

struct QuietStretch {
    std::size_t firstFrame;
    std::size_t frames;
    std::size_t middle() const { return firstFrame + frames / 2; }
};

std::vector<double> frameLevels(std::span<const std::int16_t> samples)
{
    std::vector<double> levels;
    levels.reserve(samples.size() / samplesPerFrame);
    // A trailing partial frame gets no level: 1000 samples give 6 frames and the last 40 are not
    // measured.
    for (std::size_t start = 0; start + samplesPerFrame <= samples.size(); start += samplesPerFrame) {
        double energy = 0;
        for (std::size_t index = start; index < start + samplesPerFrame; ++index) {
            energy += double(samples[index]) * double(samples[index]);
        }
        // The + 1 makes digital silence 0 dB instead of minus infinity, which would spoil the
        // threshold and the running sums.
        levels.push_back(10 * std::log10(energy / samplesPerFrame + 1));
    }
    return levels;
}

// Needs at least one value, which cutNear ensures by returning early below two frames. Takes a
// copy because nth_element reorders it: of 101 levels, fraction 0.1 picks the one that sorts to
// index 10.
double percentile(std::vector<double> values, double fraction)
{
    const auto position = values.begin() + std::ptrdiff_t(fraction * double(values.size() - 1));
    std::nth_element(values.begin(), position, values.end());
    return *position;
}

// Quiet is measured against the recording's own noise floor and speech level, since recordings
// differ by tens of decibels in both. Speech with hardly a pause has its floor near its speech
// level: quiet must still lie well below the speech.
std::vector<QuietStretch> quietStretches(const std::vector<double>& levels)
{
    const double floor = percentile(levels, 0.1);
    const double speech = percentile(levels, 0.9);
    // Floor 30 and speech 70 give min(40, 58) = 40; floor 60 and speech 70 give min(62.5, 58) =
    // 58.
    const double threshold = std::min(floor + (speech - floor) * 0.25, speech - 12);
    std::vector<QuietStretch> stretches;
    std::size_t runStart = 0;
    // Goes one step past the last frame so that a quiet run reaching the end is closed too.
    for (std::size_t frame = 0; frame <= levels.size(); ++frame) {
        if (frame < levels.size() && levels[frame] < threshold) continue;
        if (frame - runStart >= minimumQuietFrames) stretches.push_back({runStart, frame - runStart});
        runStart = frame + 1;
    }
    return stretches;
}

std::size_t distance(std::size_t a, std::size_t b)
{
    return a > b ? a - b : b - a;
}

std::optional<std::size_t> nearestQuietMiddle(const std::vector<double>& levels, std::size_t target, std::size_t reach)
{
    std::optional<std::size_t> best;
    for (const QuietStretch& stretch : quietStretches(levels)) {
        const std::size_t middle = stretch.middle();
        if (middle == 0 || distance(middle, target) > reach) continue;
        // The strict comparison keeps the earlier of two equally near stretches.
        if (!best || distance(middle, target) < distance(*best, target)) best = middle;
    }
    return best;
}

// Needs first <= last; a range shorter than the window shrinks the window to fit.
std::size_t quietestMiddle(const std::vector<double>& levels, std::size_t first, std::size_t last)
{
    const std::size_t span = std::min(minimumQuietFrames, last - first + 1);
    double sum = 0;
    for (std::size_t frame = first; frame < first + span; ++frame) sum += levels[frame];
    double lowest = sum;
    std::size_t lowestStart = first;
    for (std::size_t start = first + 1; start + span <= last + 1; ++start) {
        // Adds the level that enters the window and drops the one that leaves, so each step costs
        // the same whatever the span.
        sum += levels[start + span - 1] - levels[start - 1];
        if (sum < lowest) {
            lowest = sum;
            lowestStart = start;
        }
    }
    return lowestStart + span / 2;
}

}  // namespace

std::size_t cutNear(std::span<const std::int16_t> samples, std::size_t target, std::size_t reach)
{
    const std::size_t frames = samples.size() / samplesPerFrame;
    // The upper bound is held at 1 or more because std::clamp must not get reversed bounds.
    target = std::clamp<std::size_t>(target, 1, std::max<std::size_t>(1, samples.size() - 1));
    if (frames < 2) return target;
    const std::vector<double> levels = frameLevels(samples);
    const std::size_t targetFrame = target / samplesPerFrame;
    const std::size_t reachFrames = reach / samplesPerFrame;
    if (std::optional<std::size_t> middle = nearestQuietMiddle(levels, targetFrame, reachFrames)) {
        return *middle * samplesPerFrame;
    }
    // Comparing before subtracting avoids unsigned wrap, and frame 0 is left out since a cut there
    // would leave an empty first piece. Target frame 50 with reach 80 starts at 1.
    const std::size_t first = std::max<std::size_t>(1, targetFrame > reachFrames ? targetFrame - reachFrames : 1);
    const std::size_t last = std::min(frames - 1, targetFrame + reachFrames);
    // Happens, for example, when the target lies in the trailing partial frame and the reach is
    // under one frame.
    if (first > last) return target;
    return quietestMiddle(levels, first, last) * samplesPerFrame;
}

}  // namespace ostrel::platform::SilenceSplitter
