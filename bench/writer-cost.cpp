// The recording writer's CPU cost: seconds of a 440 Hz tone handed to the system-audio writer as
// the tap's 10 ms I/O cycles, into a real .m4a opened as the recording job opens it (AAC at
// 64 kbit/s, mono, float32 non-interleaved processing format). Three tap formats: mono at the
// file's rate (written as it comes), stereo interleaved at the file's rate (channels mixed down),
// and stereo interleaved at 44.1 kHz into a 48 kHz file (mixed down and resampled). Prints the
// CPU seconds per minute recorded for each (median of the runs), and writes each tap's PCM (f32le, interleaved) and
// file into the work folder for a comparison with another encoder.
// Usage: writer-cost <work-dir> [seconds] [runs]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/ffmpeg/FfmpegAudioFiles.hpp"
#include "systemaudio/SystemAudio.hpp"
#include "systemaudio/SystemAudioWriter.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::platform;

struct Case {
    const char* id;
    double tapRate;
    std::uint32_t tapChannels;
    bool tapInterleaved;
    double fileRate;
};

struct Measured {
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double fileSeconds = 0;
};

double cpuSeconds()
{
    return double(std::clock()) / CLOCKS_PER_SEC;
}

// The tap's sample arrays: one interleaved array, or one per channel, every channel the same tone.
std::vector<std::vector<float>> makeTone(const AudioFormat& format, std::size_t frames)
{
    const std::uint32_t arrays = format.isInterleaved() ? 1 : format.channelCount();
    const std::uint32_t perArray = format.isInterleaved() ? format.channelCount() : 1;
    std::vector<std::vector<float>> samples(arrays, std::vector<float>(frames * perArray));
    for (std::vector<float>& array : samples) {
        for (std::size_t i = 0; i < array.size(); ++i) {
            const double seconds = double(i / perArray) / format.sampleRate();
            array[i] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * seconds));
        }
    }
    return samples;
}

// Interleaved f32le, as ffmpeg's raw input takes it.
bool writePcm(const std::string& path, const std::vector<std::vector<float>>& arrays, std::size_t frames)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = true;
    if (arrays.size() == 1) {
        written = std::fwrite(arrays[0].data(), sizeof(float), arrays[0].size(), file) == arrays[0].size();
    } else {
        std::vector<float> frame(arrays.size());
        for (std::size_t i = 0; i < frames && written; ++i) {
            for (std::size_t channel = 0; channel < arrays.size(); ++channel) frame[channel] = arrays[channel][i];
            written = std::fwrite(frame.data(), sizeof(float), frame.size(), file) == frame.size();
        }
    }
    return std::fclose(file) == 0 && written;
}

// The tap's side of one case: its format and the whole recording as its I/O cycles will borrow it.
struct Tap {
    AudioFormat format;
    std::uint32_t cycleFrames;
    std::size_t cycles;
    std::vector<std::vector<float>> tone;
};

std::optional<Tap> makeTap(const Case& each, double seconds)
{
    const std::optional<AudioFormat> format =
        AudioFormat::make(SampleType::float32, each.tapRate, each.tapChannels, each.tapInterleaved);
    if (!format) return std::nullopt;
    const auto cycleFrames = std::uint32_t(each.tapRate / 100);
    const auto cycles = std::size_t(seconds * 100);
    return Tap{*format, cycleFrames, cycles, makeTone(*format, cycles * cycleFrames)};
}

std::optional<Measured> record(AudioFiles& audioFiles, const Tap& tap, const std::string& path, double fileRate)
{
    const AudioFileSettings settings{kAudioFormatMPEG4AAC, fileRate, 1, SystemAudio::bitRate};
    std::shared_ptr<AudioFileWriter> file = audioFiles.openForWriting(path, settings, SampleType::float32, false);
    if (!file) return std::nullopt;
    bool failed = false;
    const std::shared_ptr<SystemAudioWriter> writer =
        SystemAudioWriter::make(audioFiles, file, tap.format, [] {}, [&failed] { failed = true; });
    if (!writer->canWrite()) return std::nullopt;

    const std::uint32_t perArray = tap.format.isInterleaved() ? tap.format.channelCount() : 1;
    AudioBufferList list;
    list.mBuffers.resize(tap.tone.size());
    Measured measured;
    const double cpuStart = cpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    for (std::size_t cycle = 0; cycle < tap.cycles; ++cycle) {
        for (std::size_t array = 0; array < tap.tone.size(); ++array) {
            list.mBuffers[array] = {perArray, std::uint32_t(tap.cycleFrames * perArray * sizeof(float)),
                                    const_cast<float*>(tap.tone[array].data() + cycle * tap.cycleFrames * perArray)};
        }
        writer->take(list);
    }
    writer->stop();
    file->close();
    measured.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    measured.cpuSeconds = cpuSeconds() - cpuStart;
    if (failed) return std::nullopt;
    const std::unique_ptr<AudioFileReader> reader = audioFiles.openForReading(path);
    if (!reader) return std::nullopt;
    measured.fileSeconds = double(reader->length()) / reader->fileFormat().sampleRate();
    return measured;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    if (argc < 2 || !(seconds > 0) || runs < 1) {
        std::fprintf(stderr, "usage: writer-cost <work-dir> [seconds] [runs]\n");
        return 2;
    }
    const std::string workDir = argv[1];
    const Case cases[] = {
        {"mono-48k", 48000, 1, false, 48000},
        {"stereo-48k", 48000, 2, true, 48000},
        {"stereo-44k1", 44100, 2, true, 48000},
    };
    FfmpegAudioFiles audioFiles;
    std::printf("%.0f s of a tone in 10 ms cycles into AAC %u bit/s mono .m4a, median of %d runs\n", seconds,
                SystemAudio::bitRate, runs);
    for (const Case& each : cases) {
        const std::optional<Tap> tap = makeTap(each, seconds);
        const std::string stem = workDir + "/" + each.id;
        if (!tap || !writePcm(stem + ".pcm", tap->tone, tap->cycles * tap->cycleFrames)) {
            std::fprintf(stderr, "%s: the tap's PCM could not be made\n", each.id);
            return 1;
        }
        std::vector<Measured> measured;
        for (int run = 0; run < runs; ++run) {
            const std::optional<Measured> once = record(audioFiles, *tap, stem + ".m4a", each.fileRate);
            if (!once) {
                std::fprintf(stderr, "%s: the recording could not be made\n", each.id);
                return 1;
            }
            measured.push_back(*once);
        }
        std::sort(measured.begin(), measured.end(),
                  [](const Measured& a, const Measured& b) { return a.cpuSeconds < b.cpuSeconds; });
        const Measured& median = measured[measured.size() / 2];
        std::printf("%-11s tap %.0f Hz %u ch%s -> file %.0f Hz: %.3f s CPU per minute recorded "
                    "(CPU %.3f s, range %.3f-%.3f s, wall %.3f s, %.2f s in the file)\n",
                    each.id, each.tapRate, each.tapChannels, each.tapInterleaved ? " interleaved" : "", each.fileRate,
                    median.cpuSeconds * 60 / seconds, median.cpuSeconds, measured.front().cpuSeconds,
                    measured.back().cpuSeconds, median.wallSeconds, median.fileSeconds);
    }
    return 0;
}
