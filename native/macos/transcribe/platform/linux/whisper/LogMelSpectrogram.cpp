#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "platform/linux/whisper/Kernels.hpp"
#include "platform/linux/whisper/MelFilters.hpp"
#include "platform/linux/whisper/WhisperNetwork.hpp"

namespace ostrel::platform::whisper {
namespace {

constexpr int windowLength = 400;
constexpr int hop = 160;
constexpr int frequencies = windowLength / 2 + 1;
// Frames per matrix product: bounds the framed copy of the signal whatever its length.
constexpr int framesPerBlock = 1000;

// The periodic Hann window folded into a real DFT: rows 0..200 the cosine parts, 201..401 the
// sine parts, so one product gives every frame's spectrum.
const std::vector<float>& windowedTransform()
{
    static const std::vector<float> transform = [] {
        std::vector<float> rows(std::size_t(2) * frequencies * windowLength);
        const double pi = std::acos(-1.0);
        for (int k = 0; k < frequencies; ++k)
            for (int n = 0; n < windowLength; ++n) {
                const double window = 0.5 - 0.5 * std::cos(2 * pi * n / windowLength);
                // Reduce k * n first so the angle stays exact for the large products.
                const double angle = 2 * pi * double((k * n) % windowLength) / windowLength;
                rows[std::size_t(k) * windowLength + n] = float(window * std::cos(angle));
                rows[std::size_t(frequencies + k) * windowLength + n] = float(-window * std::sin(angle));
            }
        return rows;
    }();
    return transform;
}

// The centred frame's sample at index, mirrored at both ends as reflect padding does (again and
// again for a signal shorter than the padding).
float reflected(std::span<const float> samples, long index)
{
    const long size = long(samples.size());
    if (size == 1) return samples[0];
    const long period = 2 * (size - 1);
    long folded = index % period;
    if (folded < 0) folded += period;
    return samples[std::size_t(folded < size ? folded : period - folded)];
}

}  // namespace

MelSpectrogram logMelSpectrogram(std::span<const float> samples, int melBins)
{
    MelSpectrogram mel;
    mel.bins = melBins;
    mel.frames = int(samples.size() / hop);
    mel.values.assign(std::size_t(melBins) * mel.frames, 0.0f);
    if (mel.frames == 0) return mel;
    const std::vector<float>& filters = melFilters(melBins);  // bins x frequencies
    const std::vector<float>& transform = windowedTransform();

    std::vector<float> framed(std::size_t(framesPerBlock) * windowLength);
    std::vector<float> spectrum(std::size_t(framesPerBlock) * 2 * frequencies);
    std::vector<float> power(std::size_t(framesPerBlock) * frequencies);
    std::vector<float> energies(std::size_t(framesPerBlock) * melBins);
    for (int first = 0; first < mel.frames; first += framesPerBlock) {
        const int count = std::min(framesPerBlock, mel.frames - first);
        for (int frame = 0; frame < count; ++frame) {
            const long start = long(first + frame) * hop - windowLength / 2;
            float* row = framed.data() + std::size_t(frame) * windowLength;
            const bool inside = start >= 0 && start + windowLength <= long(samples.size());
            for (int n = 0; n < windowLength; ++n) row[n] = inside ? samples[std::size_t(start + n)] : reflected(samples, start + n);
        }
        multiplyTransposed(framed.data(), windowLength, transform.data(), windowLength, spectrum.data(), 2 * frequencies,
                           count, 2 * frequencies, windowLength);
        for (int frame = 0; frame < count; ++frame) {
            const float* parts = spectrum.data() + std::size_t(frame) * 2 * frequencies;
            float* target = power.data() + std::size_t(frame) * frequencies;
            for (int k = 0; k < frequencies; ++k) target[k] = parts[k] * parts[k] + parts[frequencies + k] * parts[frequencies + k];
        }
        multiplyTransposed(power.data(), frequencies, filters.data(), frequencies, energies.data(), melBins, count,
                           melBins, frequencies);
        for (int frame = 0; frame < count; ++frame)
            for (int bin = 0; bin < melBins; ++bin)
                mel.values[std::size_t(bin) * mel.frames + first + frame] =
                    std::log10(std::max(energies[std::size_t(frame) * melBins + bin], 1e-10f));
    }
    const float floor = *std::max_element(mel.values.begin(), mel.values.end()) - 8.0f;
    for (float& value : mel.values) value = (std::max(value, floor) + 4.0f) / 4.0f;
    return mel;
}

}  // namespace ostrel::platform::whisper
