// Pushes minutes of live input (16 kHz s16le mono) through the stream feeder in the chunks the
// live job reads, once passed through (no analyzer format) and once converted to float32 at
// 48 kHz with FFmpeg, and prints the input throughput of each. A consumer thread drains the
// stream as the analyzer does, so memory stays flat. With a path, the input PCM is also written
// there for a comparison with another tool.
// Usage: feeder-throughput [minutes] [runs] [pcm-out]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "platform/ffmpeg/FfmpegAudioFiles.hpp"
#include "transcription/StreamAudio.hpp"
#include "transcription/StreamFeeder.hpp"

namespace {

using namespace ostrel;

// Builds the whole input in memory first, so that making it stays outside the timed part, then
// runs both cases the same number of times. Each run gets a new stream and feeder: the calling
// thread feeds the input chunk by chunk while a second thread takes buffers off the stream and
// adds up their frames. Results are sorted by wall time and the middle run is printed, with its
// frame count beside the count the output rate calls for.
struct Run {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    std::int64_t framesOut = 0;
};

// Speech-like level changes on a tone, so the bytes are not one repeated pattern.
std::vector<std::uint8_t> makeInput(double minutes)
{
    const auto frames = std::size_t(minutes * 60 * StreamAudio::sampleRate);
    std::vector<std::uint8_t> bytes(frames * StreamAudio::bytesPerFrame);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const double seconds = double(frame) / StreamAudio::sampleRate;
        // The level swings between 0.05 and 0.45, so the largest sample is about 32767 * 0.45 =
        // 14745 and the cast to 16 bits cannot overflow.
        const double level = 0.25 + 0.2 * std::sin(2 * std::numbers::pi * 0.7 * seconds);
        const auto sample = std::int16_t(std::lround(32767 * level * std::sin(2 * std::numbers::pi * 220 * seconds)));
        // Going through the unsigned type keeps the bit pattern, so a negative sample splits into
        // plain bytes: -2 becomes 0xfffe, stored low byte first as fe ff.
        const auto word = std::uint16_t(sample);
        bytes[2 * frame] = std::uint8_t(word & 0xff);
        bytes[2 * frame + 1] = std::uint8_t(word >> 8);
    }
    return bytes;
}

double cpuSeconds()
{
    // std::clock counts the CPU time of the whole process, so a run's figure includes the consumer
    // thread and can exceed its wall time.
    return double(std::clock()) / CLOCKS_PER_SEC;
}

std::optional<Run> feedAll(const std::vector<std::uint8_t>& input, const std::optional<platform::AudioFormat>& analyzerFormat,
                           platform::AudioFiles& audioFiles)
{
    auto stream = std::make_shared<platform::AnalyzerInputStream>();
    const std::shared_ptr<StreamFeeder> feeder = StreamFeeder::make(analyzerFormat, stream, audioFiles);
    // Returns before the consumer exists, since destroying a std::thread that is still joinable
    // would end the program.
    if (!feeder) return std::nullopt;
    Run run;
    // The thread borrows run and stream by reference and is the only writer of framesOut; the join
    // below must come before run is returned.
    std::thread consumer([&] {
        while (const std::optional<platform::AnalyzerInput> element = stream->next()) {
            run.framesOut += element->buffer->frameLength();
        }
    });
    const double cpuStart = cpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    const std::span<const std::uint8_t> all(input);
    for (std::size_t offset = 0; offset < all.size(); offset += StreamAudio::readChunk) {
        // The last chunk is cut to what is left: an input of two and a half chunks gives two full
        // ones and a half.
        feeder->feed(all.subspan(offset, std::min(StreamAudio::readChunk, all.size() - offset)));
    }
    feeder->drain();
    // Finishing comes after the drain, so what the drain delivers still precedes the end of the
    // stream; the consumer's loop ends once next() returns nothing, and only then can the join
    // return.
    stream->finish();
    consumer.join();
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    run.cpuSeconds = cpuSeconds() - cpuStart;
    return run;
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write; it
    // also reports errors from flushing buffered bytes.
    return std::fclose(file) == 0 && written;
}

long peakResidentKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives this in kilobytes. It is a high-water mark that never falls, so the growth
    // between the two printed figures is what the runs added to the peak.
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv)
{
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // Written as a negation so that NaN is refused too; text that is not a number reads as 0 and
    // is also refused.
    if (!(minutes > 0) || runs < 1) {
        std::fprintf(stderr, "usage: feeder-throughput [minutes] [runs] [pcm-out]\n");
        return 2;
    }
    const std::vector<std::uint8_t> input = makeInput(minutes);
    if (argc > 3 && !writeFile(argv[3], input)) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    const double megabytes = double(input.size()) / 1e6;
    const double inputFrames = double(input.size() / StreamAudio::bytesPerFrame);
    std::printf("input: %.1f min of 16 kHz s16le mono, %.1f MB in %zu-byte chunks, %d runs each\n", minutes, megabytes,
                StreamAudio::readChunk, runs);
    std::printf("peak RSS after making the input: %ld kB\n", peakResidentKilobytes());

    platform::FfmpegAudioFiles audioFiles;
    struct Case {
        const char* name;
        std::optional<platform::AudioFormat> analyzerFormat;
    };
    const Case cases[] = {
        {"pass-through", std::nullopt},
        {"to float32 48 kHz", platform::AudioFormat::make(platform::SampleType::float32, 48000, 1, false)},
    };
    for (const Case& each : cases) {
        std::vector<Run> measured;
        for (int i = 0; i < runs; ++i) {
            const std::optional<Run> run = feedAll(input, each.analyzerFormat, audioFiles);
            if (!run) {
                std::fprintf(stderr, "%s: no stream feeder could be made\n", each.name);
                return 1;
            }
            measured.push_back(*run);
        }
        std::sort(measured.begin(), measured.end(),
                  [](const Run& a, const Run& b) { return a.wallSeconds < b.wallSeconds; });
        // With 3 runs this is index 1; with 4 it is index 2, the slower of the middle two. CPU
        // time and frame count come from this same run, not from medians of their own.
        const Run& median = measured[measured.size() / 2];
        // Scales the expected frame count: 10 minutes are 9,600,000 input frames, which stay as
        // many when passed through and become 28,800,000 at 48 kHz.
        const double outputRate = each.analyzerFormat ? each.analyzerFormat->sampleRate() : StreamAudio::sampleRate;
        std::printf("%-18s %8.1f MB/s of input (median wall %.3f s, CPU %.3f s, %.0fx real time); "
                    "frames out %lld of %.0f expected\n",
                    each.name, megabytes / median.wallSeconds, median.wallSeconds, median.cpuSeconds,
                    minutes * 60 / median.wallSeconds, static_cast<long long>(median.framesOut),
                    inputFrames * outputRate / StreamAudio::sampleRate);
    }
    std::printf("peak RSS after all runs: %ld kB\n", peakResidentKilobytes());
    return 0;
}
