// The Whisper network on its own: open, one 30 s window through the log-mel front end and the
// encoder, then single-token decoder steps for one sequence and for five together (beam search),
// each timed; peak resident memory at the end. Prints
// one line of key=value pairs that bench/whisper-network.sh reads.
// Usage: whisper-network MODEL-FOLDER WAV THREADS STEPS
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/whisper/WhisperNetwork.hpp"

using namespace ostrel::platform::whisper;

namespace {

double seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The samples of a 16 kHz mono 16-bit WAV file, padded or cut to one 30 s window.
std::vector<float> windowOf(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<float> samples;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            for (std::size_t i = at + 8; i + 1 < std::min<std::size_t>(bytes.size(), at + 8 + size); i += 2) {
                std::int16_t sample;
                std::memcpy(&sample, bytes.data() + i, 2);
                samples.push_back(float(sample) / 32768.0f);
            }
            break;
        }
        at += 8 + size;
    }
    samples.resize(480000, 0.0f);
    return samples;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::puts("usage: whisper-network MODEL-FOLDER WAV THREADS STEPS");
        return 1;
    }
    const unsigned threads = unsigned(std::atoi(argv[3]));
    const int steps = std::atoi(argv[4]);
    const double opening = seconds();
    const auto network = WhisperNetwork::open(argv[1], threads);
    if (!network) {
        std::puts("the model does not open");
        return 1;
    }
    const double opened = seconds();
    const MelSpectrogram mel = logMelSpectrogram(windowOf(argv[2]), network->dimensions().melBins);
    const double melled = seconds();
    const auto audio = network->encode(mel);
    const double encoded = seconds();
    const auto state = network->startDecoding(audio, 1);
    // Start of transcript, English, transcribe, no timestamps: the ids of every multilingual model.
    auto logits = state->advance(std::vector<int>{50258, 50259, 50359, 50363}, 4);
    const double prompted = seconds();
    for (int step = 0; step < steps; ++step) {
        // The most likely token, whatever it is: this measures the step, not the text.
        const int token = int(std::max_element(logits.begin(), logits.end() - 1) - logits.begin());
        logits = state->advance(std::vector<int>{token}, 1);
    }
    const double decoded = seconds();
    // Beam search's step: five sequences advanced together over the same window.
    constexpr int beams = 5;
    const auto beamState = network->startDecoding(audio, beams);
    std::vector<int> prompt;
    for (int beam = 0; beam < beams; ++beam) prompt.insert(prompt.end(), {50258, 50259, 50359, 50363});
    beamState->advance(prompt, 4);
    const double beamStart = seconds();
    for (int step = 0; step < steps; ++step) {
        std::vector<int> tokens;
        for (int beam = 0; beam < beams; ++beam) tokens.push_back(220 + beam + step % 7);
        beamState->advance(tokens, 1);
    }
    const double beamEnd = seconds();
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("open_s=%.4f mel_s=%.4f encode_s=%.4f prompt_s=%.4f step_ms=%.3f beam5_step_ms=%.3f peak_rss_mb=%.1f "
                "cpu_s=%.2f\n",
                opened - opening, melled - opened, encoded - melled, prompted - encoded,
                1000 * (decoded - prompted) / std::max(1, steps), 1000 * (beamEnd - beamStart) / std::max(1, steps),
                double(usage.ru_maxrss) / 1024,
                double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    return 0;
}
