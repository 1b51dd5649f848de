/*
 * Builds triangular mel filter matrices and keeps one per bin count until the process ends.
 * melFilters looks the count up under a lock and on a miss has filterBank compute it, which spaces
 * the triangles' edges evenly in mel and takes them back to hertz through melToHertz.
 */
#include "platform/linux/whisper/MelFilters.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace ostrel::platform::whisper {
namespace {

constexpr double sampleRate = 16000;
constexpr int fftLength = 400;
constexpr int frequencies = fftLength / 2 + 1;
constexpr double hertzPerMel = 200.0 / 3;  // below 1 kHz
constexpr double logStart = 1000.0;
constexpr double logStartMel = logStart / hertzPerMel;

// 27 steps span a factor of 6.4, so 6400 Hz lies 27 mel above the 15 mel of 1000 Hz, at 42.
double logStep() { return std::log(6.4) / 27.0; }

double hertzToMel(double hertz)
{
    return hertz < logStart ? hertz / hertzPerMel : logStartMel + std::log(hertz / logStart) / logStep();
}

double melToHertz(double mel)
{
    return mel < logStartMel ? mel * hertzPerMel : logStart * std::exp(logStep() * (mel - logStartMel));
}

std::vector<float> filterBank(int bins)
{
    // Neighbouring triangles share edges: each one's centre is the next one's lower edge, so two
    // extra edges close the row.
    std::vector<double> edges(std::size_t(bins) + 2);
    const double top = hertzToMel(sampleRate / 2);
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = melToHertz(top * double(i) / double(bins + 1));
    std::vector<float> filters(std::size_t(bins) * frequencies);
    for (int bin = 0; bin < bins; ++bin) {
        const double lower = edges[bin], centre = edges[bin + 1], upper = edges[bin + 2];
        const double area = 2.0 / (upper - lower);
        for (int k = 0; k < frequencies; ++k) {
            const double hertz = k * sampleRate / fftLength;
            // Both slopes reach 1 at the centre and turn negative outside the triangle, where the
            // clamp below makes the weight zero.
            const double rising = (hertz - lower) / (centre - lower);
            const double falling = (upper - hertz) / (upper - centre);
            filters[std::size_t(bin) * frequencies + k] = float(std::max(0.0, std::min(rising, falling)) * area);
        }
    }
    return filters;
}

}  // namespace

const std::vector<float>& melFilters(int bins)
{
    static std::mutex mutex;
    static std::map<int, std::vector<float>> banks;
    const std::lock_guard lock(mutex);
    auto found = banks.find(bins);
    if (found == banks.end()) found = banks.emplace(bins, filterBank(bins)).first;
    // Map entries do not move when others are added, so the reference stays valid after the lock
    // is released.
    return found->second;
}

}  // namespace ostrel::platform::whisper
