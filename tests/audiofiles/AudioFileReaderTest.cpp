/*
 * Holds the FFmpeg-backed file reader to what it promises its callers: the reported format and
 * length, conversion while reading, and a null reader for input that is not audio. The recordings
 * are encoded from generated tones into a scratch folder, so the right frame counts and levels are
 * known beforehand. A test usually makes or writes a file, opens it through the fixture's files
 * object and drains it with readAll. Damaged files have no such known result, so they are measured
 * against what the ffmpeg tool decodes. Where silence matters, standard error is captured only
 * after the recordings are made, so that just the opening and reading are judged.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <string>

#include "AudioFixtures.hpp"
#include "platform/ffmpeg/FfmpegAudioFiles.hpp"
#include "support/Files.hpp"
#include "support/ScratchFolder.hpp"
#include "support/StandardErrorCapture.hpp"

namespace ostrel::testing {
namespace {

using platform::AudioFormat;
using platform::PCMBuffer;
using platform::SampleType;

// 100000 frames of a 440 Hz sine at 1/8 of full scale, the same on both channels.
const std::string kStereo44k = "sine=f=440:r=44100,atrim=end_sample=100000,pan=stereo|c0=c0|c1=c0";
// 96000 frames at 48 kHz, for the codecs that only take that rate.
const std::string kStereo48k = "sine=f=440:r=48000,atrim=end_sample=96000,pan=stereo|c0=c0|c1=c0";

// GoogleTest builds a new fixture for each test, so tests may reuse names such as a.wav without
// meeting each other's files.
class AudioFileReaderTest : public ::testing::Test {
protected:
    platform::FfmpegAudioFiles files;
    ScratchFolder folder;

    // A failed encoding is recorded but does not stop the test, because a fatal assertion cannot
    // be used in a function that returns a value.
    std::string make(const std::string& source, const std::string& options, const std::string& name)
    {
        const std::string path = folder.path(name);
        EXPECT_TRUE(makeWithFfmpeg(source, options, path)) << name;
        return path;
    }
};

struct ContainerCase {
    const char* name;
    const std::string* source;
    const char* options;
    const char* file;
    double rate;
    // The exact length where the file says it; else the length is a whole number of codec frames.
    std::optional<std::int64_t> length;
    // Frames per codec packet, used only when length has no value; the 1 in the other rows has no
    // effect.
    std::int64_t codecFrame;
};

TEST_F(AudioFileReaderTest, EveryContainerReportsItsOwnFormatAndExactLengthAndReadsThatMany)
{
    const ContainerCase cases[] = {
        {"16-bit WAV", &kStereo44k, "-c:a pcm_s16le", "a.wav", 44100, 100000, 1},
        {"float WAV", &kStereo44k, "-c:a pcm_f32le", "f.wav", 44100, 100000, 1},
        {"FLAC", &kStereo44k, "-c:a flac", "a.flac", 44100, 100000, 1},
        {"Ogg Vorbis", &kStereo44k, "-c:a libvorbis", "a.ogg", 44100, 100000, 1},
        {"Ogg Opus, pre-skip not counted", &kStereo48k, "-c:a libopus", "a.opus", 48000, 96000, 1},
        {"MP3 with a LAME header, delay and padding not counted", &kStereo44k, "-c:a libmp3lame", "a.mp3", 44100,
         100000, 1},
        {"M4A, priming and padding hidden by its edit list", &kStereo48k, "-c:a aac", "a.m4a", 48000, 96000, 1},
        {"MP3 without a header: counted", &kStereo44k, "-c:a libmp3lame -write_xing 0", "b.mp3", 44100, std::nullopt,
         1152},
        {"raw ADTS AAC: counted", &kStereo44k, "-c:a aac -f adts", "a.aac", 44100, std::nullopt, 1024},
    };
    for (const ContainerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make(*c.source, c.options, c.file);
        const std::unique_ptr<platform::AudioFileReader> reader = files.openForReading(path);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->fileFormat().sampleRate(), c.rate);
        EXPECT_EQ(reader->fileFormat().channelCount(), 2u);
        if (c.length) {
            EXPECT_EQ(reader->length(), *c.length);
        } else {
            // The encoder can only fill whole codec frames, so the length is rounded up at least.
            // For MP3, 100000 / 1152 is 86.8, so 87 frames or more: at least 100224.
            EXPECT_GE(reader->length(), 100000);
            EXPECT_EQ(reader->length() % c.codecFrame, 0);
        }
        // Reading at the file's own rate and channel count keeps resampling out of it, so the
        // frames read must match the length exactly.
        const ReadResult read = readAll(*reader, *AudioFormat::make(SampleType::float32, c.rate, 2, false));
        EXPECT_TRUE(read.ok);
        EXPECT_EQ(std::int64_t(read.frames()), reader->length());
        // The second channel is checked, so a reader that fills only the first one fails. The
        // expected peak is the tone's 1/8 of full scale, with some room for lossy codecs.
        EXPECT_NEAR(peakOf(read.channels[1]), 0.125, 0.02);
    }
}

TEST_F(AudioFileReaderTest, ReadsConvertToTheBuffersRateTypeAndChannels)
{
    const std::string path = make(kStereo44k, "-c:a pcm_s16le", "a.wav");
    const struct {
        AudioFormat format;
        std::uint32_t framesPerRead;
    } cases[] = {
        {*AudioFormat::make(SampleType::int16, 16000, 1, true), 4096},
        {*AudioFormat::make(SampleType::float32, 48000, 2, true), 333},
        {*AudioFormat::make(SampleType::int16, 44100, 2, false), 1},
    };
    // The reader is opened anew for each case, because its first read fixes the output format. The
    // 100000 source frames should become about 36281 at 16 kHz and 108844 at 48 kHz.
    for (const auto& c : cases) {
        const double rate = c.format.sampleRate();
        SCOPED_TRACE(rate);
        const std::unique_ptr<platform::AudioFileReader> reader = files.openForReading(path);
        ASSERT_NE(reader, nullptr);
        const ReadResult read = readAll(*reader, c.format, c.framesPerRead);
        ASSERT_TRUE(read.ok);
        // Everything the resampler held back came out at the end.
        EXPECT_NEAR(double(read.frames()), 100000 * rate / 44100, 2);
        // Two equal channels averaged into mono keep their level.
        for (const std::vector<float>& channel : read.channels) EXPECT_NEAR(peakOf(channel), 0.125, 0.01);
    }
}

TEST_F(AudioFileReaderTest, ReadsKeepTheFormatOfTheFirstBuffer)
{
    const std::unique_ptr<platform::AudioFileReader> reader =
        files.openForReading(make(kStereo44k, "-c:a pcm_s16le", "a.wav"));
    ASSERT_NE(reader, nullptr);
    // 100 frames at 16 kHz use up only about 276 source frames, so neither of the two good reads
    // comes near the end of the file.
    const auto first = PCMBuffer::make(*AudioFormat::make(SampleType::float32, 16000, 1, false), 100);
    const auto other = PCMBuffer::make(*AudioFormat::make(SampleType::float32, 48000, 1, false), 100);
    ASSERT_TRUE(reader->read(*first));
    EXPECT_EQ(first->frameLength(), 100u);
    // The refused read must leave the reader usable: the next one, in the first format, fills its
    // buffer again.
    EXPECT_FALSE(reader->read(*other));
    EXPECT_TRUE(reader->read(*first));
    EXPECT_EQ(first->frameLength(), 100u);
}

TEST_F(AudioFileReaderTest, AZeroFrameWavOpensWithLengthZeroAndReadsNothing)
{
    const std::string path = make("anullsrc=r=16000:cl=mono", "-t 0 -c:a pcm_s16le", "empty.wav");
    const std::unique_ptr<platform::AudioFileReader> reader = files.openForReading(path);
    // An empty recording opens, unlike an unreadable one. transcribe depends on this to report the
    // two differently.
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->length(), 0);
    EXPECT_EQ(reader->fileFormat().sampleRate(), 16000);
    const ReadResult read = readAll(*reader, *AudioFormat::make(SampleType::int16, 16000, 1, true));
    // Reaching the end at once is not a read error.
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.frames(), 0u);
}

TEST_F(AudioFileReaderTest, WhatIsNotAudioDoesNotOpenAndPrintsNothing)
{
    const std::string wav = make(kStereo44k, "-c:a pcm_s16le", "a.wav");
    const std::string m4a = make(kStereo48k, "-c:a aac", "a.m4a");
    const std::string bytes = readFile(wav);
    writeFile(folder.path("empty.wav"), "");
    writeFile(folder.path("text.wav"), "This is not a recording, only a line of text.\n");
    // 30 bytes end inside the format chunk: 12 bytes of RIFF header and 8 of chunk header leave
    // only 10 of its 16 bytes.
    writeFile(folder.path("header.wav"), bytes.substr(0, 30));
    // FFmpeg writes the moov index after the audio data by default, so the first 20000 bytes
    // contain audio but nothing that describes it.
    writeFile(folder.path("moov-cut.m4a"), readFile(m4a).substr(0, 20000));
    std::string noise(50000, '\0');
    // Multiplying the index scatters the bytes without a random source, so the noise is the same
    // on every run.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 13);
    writeFile(folder.path("noise.mp3"), noise);

    StandardErrorCapture standardError;
    for (const char* name : {"missing.wav", "empty.wav", "text.wav", "header.wav", "moov-cut.m4a", "noise.mp3"}) {
        EXPECT_EQ(files.openForReading(folder.path(name)), nullptr) << name;
    }
    // An empty name gives the folder itself, and a directory must not open either.
    EXPECT_EQ(files.openForReading(folder.path("")), nullptr);
    EXPECT_EQ(standardError.finish(), "");
}

// The little-endian bytes of a 16- or 32-bit field.
std::string littleEndian(std::uint32_t value, int bytes)
{
    std::string out;
    // The lowest byte goes first: 16000 in four bytes becomes 80 3e 00 00.
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
    return out;
}

// Resident memory in KiB from this process's status: "VmRSS" now, "VmHWM" the peak.
long statusKiB(const std::string& field)
{
    std::istringstream status(readFile("/proc/self/status"));
    // The colon makes the match cover the whole field name. std::stol skips the padding before the
    // number and stops at the unit after it.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// A header may claim a chunk of any length; opening the file must cost what it holds, not what it
// claims. This WAV of 80 bytes has an INFO entry that says it is 1.7 GB long, which FFmpeg allocates
// and zeroes in full before it finds the file too short (its own tools peak at 1.7 GB on it).
TEST_F(AudioFileReaderTest, AHeaderClaimingGigabytesDoesNotOpenAndCostsNoMemory)
{
    // Mono 16-bit PCM at 16 kHz: 32000 bytes per second and 2 bytes per frame. The fields add up
    // to the 16 bytes that the chunk size below states.
    const std::string format = littleEndian(1, 2) + littleEndian(1, 2) + littleEndian(16000, 4) +
                               littleEndian(32000, 4) + littleEndian(2, 2) + littleEndian(16, 2);
    // The claimed size, 0x67676767, is 1734829927 bytes, while only 16 follow.
    const std::string info = "INFOISFT" + littleEndian(0x67676767, 4) + std::string(16, 'g');
    const std::string body = "WAVEfmt " + littleEndian(16, 4) + format + "LIST" + littleEndian(0xfefffff0, 4) + info;
    writeFile(folder.path("claims.wav"), "RIFF" + littleEndian(std::uint32_t(body.size()), 4) + body);

    // Writing 5 resets the peak to what is resident now.
    writeFile("/proc/self/clear_refs", "5");
    // Read after the reset, so that the later peak is compared with the memory in use just before
    // the file is opened.
    const long before = statusKiB("VmRSS");
    ASSERT_GT(before, 0);
    StandardErrorCapture standardError;
    EXPECT_EQ(files.openForReading(folder.path("claims.wav")), nullptr);
    // The limit is 64 MiB in KiB: ample for ordinary work in opening a file, yet far below the
    // claimed size.
    EXPECT_LT(statusKiB("VmHWM") - before, 64 * 1024);
    EXPECT_EQ(standardError.finish(), "");
}

// The bytes with a run of 0xff written over them from the given fraction of the file on.
std::string spoiled(std::string bytes, double at, std::size_t count = 64)
{
    const auto from = std::size_t(double(bytes.size()) * at);
    // The run is clipped at the end of the data, so the size never changes. With 1000 bytes and
    // 0.5, bytes 500 to 563 are overwritten.
    for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) bytes[i] = char(0xff);
    return bytes;
}

TEST_F(AudioFileReaderTest, ADamagedFileReadsAsFarAsTheFfmpegToolDecodesIt)
{
    const std::string wav = readFile(make(kStereo44k, "-c:a pcm_s16le", "a.wav"));
    const std::string mp3 = readFile(make(kStereo44k, "-c:a libmp3lame", "a.mp3"));
    const std::string flac = readFile(make(kStereo44k, "-c:a flac", "a.flac"));
    const std::string adts = readFile(make(kStereo44k, "-c:a aac -f adts", "a.aac"));
    const std::string ogg = readFile(make(kStereo44k, "-c:a libvorbis", "a.ogg"));
    const std::string opus = readFile(make(kStereo48k, "-c:a libopus", "a.opus"));
    const std::string m4a = readFile(make(kStereo48k, "-c:a aac", "a.m4a"));
    // 100000 frames of two 16-bit channels take 400000 bytes; what is left is the header. Keeping
    // 40000 bytes of audio leaves 10000 frames, and 40002 ends halfway through the next frame.
    const std::size_t wavHeader = wav.size() - 400000;
    // The length: what decodes where the container states none; the frames it was made with where
    // the header states them; the last granule where Ogg pages end the stream, less Opus pre-skip.
    enum class Length { decoded, asMade, lastGranule };
    const struct {
        const char* name;
        std::string bytes;
        Length length;
    } cases[] = {
        {"cut.wav", wav.substr(0, wavHeader + 40000), Length::decoded},
        {"inside.wav", wav.substr(0, wavHeader + 40002), Length::decoded},
        {"cut.mp3", mp3.substr(0, mp3.size() / 2), Length::decoded},
        {"cut.flac", flac.substr(0, flac.size() / 2), Length::asMade},
        {"spoiled.flac", spoiled(flac, 0.5), Length::asMade},
        {"cut.aac", adts.substr(0, adts.size() / 2), Length::decoded},
        {"spoiled.ogg", spoiled(ogg, 0.5), Length::lastGranule},
        {"spoiled.opus", spoiled(opus, 0.5), Length::lastGranule},
        {"spoiled.m4a", spoiled(m4a, 0.3), Length::asMade},
    };
    StandardErrorCapture standardError;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.path(c.name);
        writeFile(path, c.bytes);
        const auto reader = files.openForReading(path);
        ASSERT_NE(reader, nullptr);
        const double rate = reader->fileFormat().sampleRate();
        const ReadResult read = readAll(*reader, *AudioFormat::make(SampleType::float32, rate, 2, false));
        EXPECT_TRUE(read.ok);
        const auto frames = std::int64_t(read.frames());
        EXPECT_GT(frames, 0);
        // The tolerance is 2 ms of audio: 88 frames at 44.1 kHz, 96 at 48 kHz.
        EXPECT_NEAR(double(frames), double(framesDecodedByFfmpeg(path)), 0.002 * rate);
        switch (c.length) {
        case Length::decoded: EXPECT_EQ(reader->length(), frames); break;
        // The stated length stands even when less can be read: the FLAC cut in half still reports
        // 100000. The rate tells which source a case was made from.
        case Length::asMade: EXPECT_EQ(reader->length(), rate == 48000 ? 96000 : 100000); break;
        case Length::lastGranule:
            // Of the two cases that come here only Opus runs at 48 kHz, so the rate decides
            // whether the 312 frames of pre-skip are taken off.
            EXPECT_EQ(reader->length(), std::stoll(probeStream(path, "duration_ts")) - (rate == 48000 ? 312 : 0));
        }
    }
    // The comparison above allows a tolerance; this pins the cut WAV to its exact count, 40000
    // bytes at 4 per frame.
    EXPECT_EQ(files.openForReading(folder.path("cut.wav"))->length(), 10000);
    EXPECT_EQ(standardError.finish(), "");
}

TEST_F(AudioFileReaderTest, APathIsAlwaysAFileNameNeverAProtocol)
{
    const std::string wav = readFile(make(kStereo44k, "-c:a pcm_s16le", "a.wav"));
    writeFile(folder.path("pipe:0"), wav);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The name has to be passed bare to look like a protocol; with the folder in front it would
    // not begin with pipe:. Hence the change of directory.
    ASSERT_EQ(chdir(folder.path("").c_str()), 0);
    const auto reader = files.openForReading("pipe:0");
    const auto remote = files.openForReading("http://127.0.0.1:9/a.wav");
    // The old directory is restored before the readers are checked, since a failed ASSERT leaves
    // the test at once and later tests would run in the scratch folder.
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_NE(reader, nullptr);
    // The full length shows that the file of that name was opened, not standard input.
    EXPECT_EQ(reader->length(), 100000);
    EXPECT_EQ(remote, nullptr);
}

}  // namespace
}  // namespace ostrel::testing
