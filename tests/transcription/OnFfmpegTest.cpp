// The transcription jobs over the real audio file and conversion services.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "SimulatedPlatform.hpp"
#include "platform/ffmpeg/FfmpegAudioFiles.hpp"
#include "support/JobRunner.hpp"
#include "support/WavFile.hpp"
#include "transcription/FileTranscription.hpp"
#include "transcription/LiveTranscription.hpp"
#include "transcription/StreamFeeder.hpp"

namespace ostrel {
namespace {

using platform::AnalyzerInput;
using platform::AudioFormat;
using platform::SampleType;
using testing::ChildJournal;
using testing::JobOptions;
using testing::JobOutcome;
using testing::SimulatedPlatform;

// Three times the 16000 Hz of the streamed input and a different sample type, so the stream tests
// below can't pass without a real conversion.
const AudioFormat analyzerFormat = *AudioFormat::make(SampleType::float32, 48000, 1, false);

// A mono 16-bit WAV of a 440 Hz tone.
std::string wavFile(std::uint32_t rate, std::uint32_t frames)
{
    std::vector<std::int16_t> samples;
    // The product starts with a double, so dividing by the integer rate keeps the fraction. The
    // peak of 8000 is about a quarter of full scale, and zero frames give a WAV that holds no
    // samples.
    for (std::uint32_t frame = 0; frame < frames; ++frame)
        samples.push_back(std::int16_t(8000 * std::sin(2 * M_PI * 440 * frame / rate)));
    return testing::pcm16Wav(rate, 1, samples);
}

// A file in the test's temporary directory that lives as long as this object. The name is used as
// given, so two fixtures alive at once need different names.
class Fixture {
public:
    Fixture(const std::string& name, const std::string& contents) : path_(::testing::TempDir() + name)
    {
        // The temporary stream is closed at the end of this statement, so the contents are on disk
        // before a test opens the path.
        std::ofstream(path_, std::ios::binary) << contents;
    }
    ~Fixture() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(TranscribeOnFfmpeg, ReadsTheLengthAtTheFilesOwnRateAndHandsTheWholeFileOver)
{
    // 12345 frames at 8000 Hz last 1.543125 s, which the job reports as 1543 ms. The odd count
    // would show up a length worked out at another rate or rounded to whole blocks.
    const Fixture tone("tone-8k.wav", wavFile(8000, 12345));
    platform::FfmpegAudioFiles ffmpeg;
    SimulatedPlatform simulated(&ffmpeg);
    simulated.supportEnglish(true);
    ChildJournal journal(simulated);

    const JobOutcome outcome =
        testing::runJob([&] { Transcription::transcribe(simulated.platform, tone.path(), {"en-US"}, false); });
    EXPECT_EQ(outcome.standardOutput, R"({"text":"","durationMs":1543,"ms":0,"locale":"en-US"})"
                                      "\n");
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");
    const std::vector<std::string> calls = journal.lines();
    // The count is still 12345, so the analyzer was given the file's own frames, not resampled
    // ones.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "analyzeSequence frames=12345"), calls.end());
}

TEST(TranscribeOnFfmpeg, RefusesFilesThatAreNotAudioOrHoldNoFrames)
{
    const Fixture text("notes.wav", "These are notes, not audio.\n");
    const Fixture empty("empty.wav", wavFile(16000, 0));
    // The path is a reference into a fixture, so both fixtures are declared before the loop and
    // outlive it. The first has a .wav name but plain text inside, while the second is a WAV
    // without samples. Each must get its own message.
    struct Case {
        const std::string& path;
        std::string line;
    };
    for (const Case& test : {Case{text.path(), R"({"error":"bad-audio","message":"That recording could not be read."})"},
                             Case{empty.path(), R"({"error":"bad-audio","message":"That recording is empty."})"}}) {
        SCOPED_TRACE(test.path);
        platform::FfmpegAudioFiles ffmpeg;
        SimulatedPlatform simulated(&ffmpeg);
        simulated.supportEnglish(true);
        const JobOutcome outcome =
            testing::runJob([&] { Transcription::transcribe(simulated.platform, test.path, {"en-US"}, false); });
        EXPECT_EQ(outcome.standardOutput, test.line + "\n");
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError, "");
    }
}

TEST(StreamFeederOnFfmpeg, ResamplesEveryChunkAndTheDrainReleasesTheRest)
{
    platform::FfmpegAudioFiles ffmpeg;
    auto stream = std::make_shared<platform::AnalyzerInputStream>();
    const std::shared_ptr<StreamFeeder> feeder = StreamFeeder::make(analyzerFormat, stream, ffmpeg);
    ASSERT_NE(feeder, nullptr);

    // One second of tone in uneven chunks; the lone byte lands on a frame boundary and waits.
    const std::string wav = wavFile(16000, 16000);
    // Drops the 44-byte WAV header, since the feeder takes bare samples: 16000 frames of two
    // bytes, 32000 bytes.
    const std::string samples = wav.substr(44);
    // 4097 bytes give 2048 frames and leave one byte over. That byte joins the next 9999 to make
    // 5000 frames, up to 7048. The single byte yields no frame but pairs with the 12000 that
    // follow, for 6000 more and one byte left. The last 5903 complete the remaining 2952, ending
    // at 16000.
    const std::size_t sizes[] = {4097, 9999, 1, 12000, 5903};
    std::size_t offset = 0;
    for (const std::size_t size : sizes) {
        feeder->feed(std::span(reinterpret_cast<const std::uint8_t*>(samples.data()) + offset, size));
        offset += size;
    }
    ASSERT_EQ(offset, samples.size());
    EXPECT_EQ(feeder->framesFed(), 16000);
    feeder->drain();
    stream->finish();

    std::vector<AnalyzerInput> inputs;
    while (std::optional<AnalyzerInput> input = stream->next()) inputs.push_back(*input);
    // Four chunks with whole frames, then the drain stamped with the end of input.
    const std::vector<std::int64_t> expectedStarts = {0, 2048, 7048, 13048, 16000};
    std::vector<std::int64_t> starts;
    std::uint32_t total = 0;
    double energy = 0;
    for (const AnalyzerInput& input : inputs) {
        EXPECT_TRUE(input.buffer->format() == analyzerFormat);
        // Start times count input frames at 16000 Hz although the buffer holds 48000 Hz audio.
        EXPECT_EQ(input.bufferStartTime.timescale, 16000);
        starts.push_back(input.bufferStartTime.value);
        const float* output = input.buffer->floatChannelData(0);
        for (std::uint32_t frame = 0; frame < input.buffer->frameLength(); ++frame) {
            energy += double(output[frame]) * output[frame];
        }
        total += input.buffer->frameLength();
    }
    EXPECT_EQ(starts, expectedStarts);
    ASSERT_FALSE(inputs.empty());
    // The drain's output must fit in one second at the analyzer's rate.
    EXPECT_LE(inputs.back().buffer->frameLength(), 48000u);
    // Three times the frames, give or take the resampler's rounding, and the tone's level kept.
    EXPECT_NEAR(double(total), 48000, 16);
    const double rms = std::sqrt(energy / total);
    // A sine's RMS is its peak over the square root of two: 8000 / 32768 is about 0.244, so about
    // 0.173 is expected.
    EXPECT_NEAR(rms, 8000 / 32768.0 / std::sqrt(2.0), 0.01);
}

TEST(StreamOnFfmpeg, TheAnalyzerHearsConvertedAudioStampedInInputFrames)
{
    platform::FfmpegAudioFiles ffmpeg;
    SimulatedPlatform simulated(&ffmpeg);
    simulated.supportEnglish(true);
    simulated.speech.setBestAudioFormat(analyzerFormat);
    ChildJournal journal(simulated);
    JobOptions options;
    // The job reads bare samples from standard input, so the header is cut off here too. The 16000
    // frames left make the 1000 ms in the "done" line.
    options.standardInput = wavFile(16000, 16000).substr(44);

    const JobOutcome outcome =
        testing::runJob([&] { Transcription::stream(simulated.platform, {"en-US"}); }, options);
    ASSERT_EQ(outcome.lines().size(), 2u);
    EXPECT_EQ(outcome.lines()[1], R"({"kind":"done","text":"","audioMs":1000,"ms":0,"locale":"en-US"})");
    EXPECT_EQ(outcome.standardError, "");

    const std::vector<std::string> calls = journal.lines();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "prepareToAnalyze float32/48000/1"), calls.end());
    std::int64_t frames = 0;
    std::string last;
    for (const std::string& call : calls) {
        if (call.rfind("input ", 0) != 0) continue;
        // Skips the seven characters of "frames=" to reach the number. The counts are summed
        // because the resampler decides how the output is split between inputs.
        frames += std::stoll(call.substr(call.find("frames=") + 7));
        last = call;
    }
    EXPECT_NEAR(double(frames), 48000, 16);
    // The last input comes from the drain and is stamped with the end of the input, 16000 frames
    // at 16000 per second. Its frame count is cut off, as it depends on the resampler.
    EXPECT_EQ(last.substr(0, last.find(" frames=")), "input start=16000/16000");
}

}  // namespace
}  // namespace ostrel
