#include "platform/linux/speech/SilenceSplitter.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::platform::SilenceSplitter {
namespace {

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
    for (std::size_t start = 0; start + samplesPerFrame <= samples.size(); start += samplesPerFrame) {
        double energy = 0;
        for (std::size_t index = start; index < start + samplesPerFrame; ++index) {
            energy += double(samples[index]) * double(samples[index]);
        }
        levels.push_back(10 * std::log10(energy / samplesPerFrame + 1));
    }
    return levels;
}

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
    const double threshold = std::min(floor + (speech - floor) * 0.25, speech - 12);
    std::vector<QuietStretch> stretches;
    std::size_t runStart = 0;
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

}  // namespace

std::vector<std::size_t> cutPoints(std::span<const std::int16_t> samples, std::size_t pieces)
{
    std::vector<std::size_t> cuts;
    const std::vector<double> levels = frameLevels(samples);
    if (pieces < 2 || levels.size() < 2 * minimumQuietFrames) return cuts;
    const std::vector<QuietStretch> stretches = quietStretches(levels);
    const std::size_t frames = levels.size();
    const std::size_t reach = frames / (2 * pieces);
    std::size_t lastCut = 0;
    for (std::size_t share = 1; share < pieces; ++share) {
        const std::size_t target = share * frames / pieces;
        const QuietStretch* best = nullptr;
        for (const QuietStretch& stretch : stretches) {
            const std::size_t middle = stretch.middle();
            if (middle <= lastCut || middle == 0 || middle + reach < target || middle > target + reach) continue;
            if (best == nullptr || distance(middle, target) < distance(best->middle(), target)) best = &stretch;
        }
        if (best == nullptr) continue;
        lastCut = best->middle();
        cuts.push_back(lastCut * samplesPerFrame);
    }
    return cuts;
}

}  // namespace ostrel::platform::SilenceSplitter
