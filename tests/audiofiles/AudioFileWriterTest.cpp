/*
 * Drives the AAC writer from FfmpegAudioFiles end to end: a tone is appended, the writer is
 * closed, killed or made to fail, and the result is read back through the reader and cross-checked
 * with ffprobe and the file's boxes. A recording grows as a fragmented file and turns into an
 * ordinary one with a single moov when close succeeds, so isFragmented tells which stage a path
 * has reached. Whatever kills the writer, caps its file size or gives up permissions runs in a
 * forked child, and the parent then inspects the disk. Folder listings show whether anything was
 * left beside the recording.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "AudioFixtures.hpp"
#include "platform/ffmpeg/FfmpegAudioFiles.hpp"
#include "support/FilePermissionOverrides.hpp"
#include "support/Files.hpp"
#include "support/ScratchFolder.hpp"
#include "support/StandardErrorCapture.hpp"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

using platform::AudioFileSettings;
using platform::AudioFormat;
using platform::PCMBuffer;
using platform::SampleType;

// formatID keeps its default, with which the files come out as AAC; a test that wants another
// format overwrites that one field.
AudioFileSettings aac(double rate, std::uint32_t channels = 1)
{
    AudioFileSettings settings;
    settings.sampleRate = rate;
    settings.numberOfChannels = channels;
    // 64 kbit/s is 8000 bytes a second. The test that caps the file at 16384 bytes counts on this
    // rate to fail after about two seconds of tone.
    settings.encoderBitRate = 64000;
    return settings;
}

// Appends `frames` frames of a 440 Hz tone in appends of uneven sizes; false at the first refusal.
bool writeTone(platform::AudioFileWriter& writer, std::int64_t frames)
{
    // The sizes fall below, on and above the 1024 frames of an AAC packet, so appends rarely end
    // where a packet does.
    const std::uint32_t sizes[] = {1000, 333, 4096, 1, 1024, 2500};
    std::int64_t written = 0;
    for (std::size_t i = 0; written < frames; ++i) {
        // The last append is cut to what is still missing: 4800 frames go in as 1000, 333 and
        // 3467. With zero frames the loop is never entered and the answer is true without any
        // write.
        const std::uint32_t size = std::uint32_t(std::min<std::int64_t>(sizes[i % 6], frames - written));
        // Passing `written` as the first frame continues the sine where the previous append
        // stopped; restarting at 0 would put a jump in the tone at every seam.
        if (!writer.write(*tone(writer.processingFormat(), size, written, 440, 0.5))) return false;
        written += size;
    }
    return true;
}

// GoogleTest builds a new fixture object for each TEST_F, so no test sees another's files. Writers
// are locals of the test bodies and are therefore destroyed before the folder member.
class AudioFileWriterTest : public ::testing::Test {
protected:
    // ffprobe takes the file for AAC, and it decodes from start to end into at least `seconds`
    // of the tone at its level; answers the frames decoded.
    std::size_t expectTone(const std::string& path, double seconds)
    {
        EXPECT_EQ(probeStream(path, "codec_name"), "aac") << path;
        const auto reader = files.openForReading(path);
        if (!reader) {
            ADD_FAILURE() << path << " does not open";
            return 0;
        }
        const ReadResult read = readAll(*reader, *AudioFormat::make(SampleType::float32, 48000, 1, false));
        EXPECT_TRUE(read.ok) << path;
        // The length the reader announces must match what really decodes, for finished and
        // fragmented files alike.
        EXPECT_EQ(std::int64_t(read.frames()), reader->length()) << path;
        const auto wanted = std::size_t(seconds * 48000);
        EXPECT_GE(read.frames(), wanted) << path;
        // A file that is too short has already failed above; the level is then skipped, since the
        // range would reach past the decoded samples.
        if (read.frames() >= wanted) {
            // A sine with peak 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. The first 2048 frames
            // stay out because a fragmented file still begins with 1024 frames of priming, which
            // would pull the level down.
            EXPECT_NEAR(rmsOf(read.channels[0], 2048, wanted), 0.5 / std::sqrt(2.0), 0.02);
        }
        return read.frames();
    }

    platform::FfmpegAudioFiles files;
    ScratchFolder folder;
};

TEST_F(AudioFileWriterTest, TenSecondsOfToneCloseIntoANormalM4aOfExactlyThatLength)
{
    const std::string path = folder.path("tone.m4a");
    StandardErrorCapture standardError;
    auto writer = files.openForWriting(path, aac(48000), SampleType::float32, false);
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(writer->processingFormat() == *AudioFormat::make(SampleType::float32, 48000, 1, false));
    // 480000 frames are 468.75 packets of 1024, so the exact length checked below also requires
    // the padding of the last packet to be cut off.
    ASSERT_TRUE(writeTone(*writer, 480000));
    EXPECT_TRUE(writer->close());
    // Closing again repeats the first answer, and a write after the close is refused rather than
    // reopening anything.
    EXPECT_TRUE(writer->close());
    EXPECT_FALSE(writer->write(*tone(writer->processingFormat(), 100, 0, 440, 0.5)));
    // The writer is destroyed before the capture ends, so whatever its destructor might print
    // would be caught as well.
    writer.reset();
    EXPECT_EQ(standardError.finish(), "");

    EXPECT_EQ(probeStream(path, "codec_name"), "aac");
    EXPECT_EQ(probeStream(path, "profile"), "LC");
    EXPECT_EQ(probeStream(path, "channels"), "1");
    EXPECT_EQ(probeStream(path, "sample_rate"), "48000");
    EXPECT_EQ(probeStream(path, "duration"), "10.000000");
    const std::vector<std::string> boxes = topLevelBoxes(path);
    // moof boxes belong to the fragmented form; their absence, with one moov, shows that close
    // really rewrote the recording.
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path("")), {}), 1);

    const auto reader = files.openForReading(path);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->length(), 480000);
    const ReadResult read = readAll(*reader, *AudioFormat::make(SampleType::float32, 48000, 1, false));
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.frames(), 480000u);
    // The priming is hidden: the tone is there from the first block on, at its level.
    EXPECT_NEAR(rmsOf(read.channels[0], 0, 1024), 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(rmsOf(read.channels[0], 1024, 479000), 0.5 / std::sqrt(2.0), 0.02);
}

// FFmpeg's coders differ here: one squeezed a 0.9 tone to 0.65, another put peaks of 1.7 where it
// starts and stops. Every quarter second keeps the level, from the first block to the last.
TEST_F(AudioFileWriterTest, ALoudToneKeepsItsLevelThroughoutAndDoesNotClip)
{
    const struct {
        double rate;
        double hertz;
        double amplitude;
    } cases[] = {{48000, 1000, 0.9}, {44100, 1000, 0.9}, {48000, 1800, 0.9}, {48000, 1800, 0.6}};
    for (const auto& [rate, hertz, amplitude] : cases) {
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(hertz) + " Hz tone at " + std::to_string(amplitude));
        // Every case uses the same path, so from the second one on the writer opens over a
        // finished file.
        const std::string path = folder.path("loud.m4a");
        auto writer = files.openForWriting(path, aac(rate), SampleType::float32, false);
        ASSERT_NE(writer, nullptr);
        const auto frames = static_cast<std::uint32_t>(3 * rate);
        ASSERT_TRUE(writer->write(*tone(writer->processingFormat(), frames, 0, hertz, amplitude)));
        ASSERT_TRUE(writer->close());
        const auto reader = files.openForReading(path);
        ASSERT_NE(reader, nullptr);
        const ReadResult read = readAll(*reader, *AudioFormat::make(SampleType::float32, rate, 1, false));
        ASSERT_TRUE(read.ok);
        ASSERT_GE(read.frames(), frames);
        // The peak may overshoot by 7 percent: 0.963 for an amplitude of 0.9 and 0.642 for 0.6.
        // The cap of 1.0 would matter only for amplitudes above about 0.93.
        EXPECT_LT(peakOf(read.channels[0]), std::min(1.0, 1.07 * amplitude));
        // A window is 12000 frames at 48000 Hz and 11025 at 44100 Hz, so three seconds divide into
        // exactly 12 windows. Averaging the whole file could hide a dip or a burst that a quarter
        // second shows.
        const auto window = static_cast<std::size_t>(rate / 4);
        for (std::size_t from = 0; from + window <= frames; from += window) {
            EXPECT_NEAR(rmsOf(read.channels[0], from, from + window), amplitude / std::sqrt(2.0), 0.03 * amplitude)
                << "at " << double(from) / rate << " s";
        }
    }
}

TEST_F(AudioFileWriterTest, TheProcessingFormatFollowsTheSettingsAndAnyFrameCountIsKept)
{
    // The lengths are chosen around the packet size: 132317 frames end inside a packet, 700 do not
    // fill one, 10 * 1024 fill ten exactly, and 0 means a writer closed without a single append.
    const struct {
        double rate;
        std::uint32_t channels;
        SampleType type;
        bool interleaved;
        std::int64_t frames;
    } cases[] = {
        {44100, 2, SampleType::int16, true, 44100 * 3 + 17},
        {16000, 1, SampleType::float32, false, 700},
        {16000, 1, SampleType::float32, false, 10 * 1024},
        {48000, 1, SampleType::float32, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        // The frame count differs in each case and so keeps the files apart, even for the two that
        // share a rate.
        const std::string path = folder.path("case" + std::to_string(c.frames) + ".m4a");
        auto writer = files.openForWriting(path, aac(c.rate, c.channels), c.type, c.interleaved);
        ASSERT_NE(writer, nullptr);
        EXPECT_TRUE(writer->processingFormat() == *AudioFormat::make(c.type, c.rate, c.channels, c.interleaved));
        ASSERT_TRUE(writeTone(*writer, c.frames));
        writer->close();
        const auto reader = files.openForReading(path);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->fileFormat().sampleRate(), c.rate);
        EXPECT_EQ(reader->fileFormat().channelCount(), c.channels);
        EXPECT_EQ(reader->length(), c.frames);
        // Samples are read as separate float channels whatever type they were written in, because
        // ReadResult holds one float vector per channel.
        const ReadResult read =
            readAll(*reader, *AudioFormat::make(SampleType::float32, c.rate, c.channels, false));
        EXPECT_TRUE(read.ok);
        EXPECT_EQ(std::int64_t(read.frames()), c.frames);
    }
}

TEST_F(AudioFileWriterTest, AppendsOfAnotherFormatAreRefusedWithoutSpoilingTheFile)
{
    const std::string path = folder.path("mixed.m4a");
    auto writer = files.openForWriting(path, aac(48000), SampleType::float32, false);
    ASSERT_NE(writer, nullptr);
    // Rate and channel count match; only the sample type and the interleaving differ. The refusal
    // must not count as a failed write, after which the writer would take nothing more.
    EXPECT_FALSE(writer->write(*tone(*AudioFormat::make(SampleType::int16, 48000, 1, true), 480, 0, 440, 0.5)));
    EXPECT_TRUE(writeTone(*writer, 4800));
    writer->close();
    const auto reader = files.openForReading(path);
    ASSERT_NE(reader, nullptr);
    // Exactly 4800, not 5280: none of the 480 refused frames reached the file.
    EXPECT_EQ(reader->length(), 4800);
}

TEST_F(AudioFileWriterTest, OpeningFailsWhereNoSuchFileCanBeMade)
{
    StandardErrorCapture standardError;
    // The refusals in order: a folder that does not exist, a file system where no file can be
    // created, an extension other than m4a, a rate of zero, a rate AAC has no entry for, and PCM
    // instead of AAC.
    EXPECT_EQ(files.openForWriting(folder.path("missing/x.m4a"), aac(48000), SampleType::float32, false), nullptr);
    EXPECT_EQ(files.openForWriting("/proc/ostrel-recording.m4a", aac(48000), SampleType::float32, false), nullptr);
    EXPECT_EQ(files.openForWriting(folder.path("x.wav"), aac(48000), SampleType::float32, false), nullptr);
    EXPECT_EQ(files.openForWriting(folder.path("x.m4a"), aac(0), SampleType::float32, false), nullptr);
    EXPECT_EQ(files.openForWriting(folder.path("x.m4a"), aac(12345), SampleType::float32, false), nullptr);
    AudioFileSettings pcm = aac(48000);
    pcm.formatID = platform::kAudioFormatLinearPCM;
    EXPECT_EQ(files.openForWriting(folder.path("x.m4a"), pcm, SampleType::float32, false), nullptr);
    EXPECT_EQ(standardError.finish(), "");
    // Three of the refused settings named this path; they have to be turned down before a file is
    // created, or an empty one would remain.
    EXPECT_FALSE(std::filesystem::exists(folder.path("x.m4a")));
}

// The finished file is named ".<name>.<8 letters>" for an instant, so a name within 10 bytes of
// the folder's longest cannot be finished: refused at once, not after the whole recording.
TEST_F(AudioFileWriterTest, ANameTooLongForTheFinishedFileIsRefusedAtOnce)
{
    // With the usual limit of 255 bytes the lengths are 245, 246 and 255. The first just fits, as
    // 245 plus two dots and eight letters makes 255; the other two are refused.
    const auto longest = static_cast<std::size_t>(pathconf(folder.path("").c_str(), _PC_NAME_MAX));
    for (const std::size_t length : {longest - 10, longest - 9, longest}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".m4a";
        auto writer = files.openForWriting(folder.path(name), aac(48000), SampleType::float32, false);
        if (length + 10 > longest) {
            EXPECT_EQ(writer, nullptr);
            EXPECT_TRUE(namesIn(folder.path("")).empty()) << "nothing is made";
            continue;
        }
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(writeTone(*writer, 48000));
        EXPECT_TRUE(writer->close());
        EXPECT_FALSE(isFragmented(folder.path(name)));
        EXPECT_EQ(namesIn(folder.path("")), std::vector<std::string>{name});
        // The refused lengths come next and expect an empty folder, so the accepted file has to go
        // first.
        std::filesystem::remove(folder.path(name));
    }
}

// Runs `body` in a child process and answers its exit status (or -signal).
template <typename Body> int inChild(Body body)
{
    const pid_t child = fork();
    // _exit skips the destructors of everything outside `body`, so the child does not tear down
    // the fixture it shares with the parent, nor run GoogleTest's exit handlers. Locals of `body`
    // are destroyed as usual when it returns.
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    // An exit status lies between 0 and 255, so a negative answer can only be a signal: a child
    // ended by SIGKILL gives -9. Bodies return a different number for each step, which names the
    // step that failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// In a child: runs `untilReady`, then `then`, and is killed by SIGKILL `delay` after `untilReady`
// returned. True when `untilReady` succeeded.
bool killedInChild(const std::function<bool()>& untilReady, const std::function<void()>& then,
                   std::chrono::milliseconds delay)
{
    int ready[2];
    if (pipe(ready) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        // One byte through the pipe tells the parent both that the child is ready and whether
        // `untilReady` succeeded.
        const char answer = untilReady() ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        then();
        // The child must still be alive when the kill comes; returning from here would run the
        // caller's code a second time in the child.
        pause();
        _exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    // The parent's own write end is closed by now, so a child that dies before answering makes
    // this read return 0 and the result false instead of blocking for ever.
    const bool told = read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    // The countdown starts once the answer has arrived, while `then` is already running in the
    // child; the delay therefore decides how far `then` gets.
    std::this_thread::sleep_for(delay);
    kill(child, SIGKILL);
    // After the wait the child is gone and writes nothing more, so callers may inspect its files
    // at once.
    waitpid(child, nullptr, 0);
    return told && answer == 'y';
}

TEST_F(AudioFileWriterTest, AKilledRecordingKeepsAllButItsLastHalfSecond)
{
    // Killed in its first fragment, just before a fragment is cut (the most to lose), and later.
    for (const std::int64_t frames : {std::int64_t{14400}, std::int64_t{3 * 12288 - 1}, std::int64_t{3 * 48000 + 500}}) {
        SCOPED_TRACE(frames);
        const std::string path = folder.path("killed" + std::to_string(frames) + ".m4a");
        // Declared outside the lambda so that the child's writer is still open when the kill
        // comes; inside, its destructor would run first. The fork gives the child its own copy,
        // and the parent's pointer stays null.
        std::unique_ptr<platform::AudioFileWriter> writer;
        ASSERT_TRUE(killedInChild(
            [&] {
                writer = files.openForWriting(path, aac(48000), SampleType::float32, false);
                return writer && writeTone(*writer, frames);
            },
            [] {}, 0ms));

        StandardErrorCapture standardError;
        const auto reader = files.openForReading(path);
        ASSERT_NE(reader, nullptr);
        const ReadResult read = readAll(*reader, *AudioFormat::make(SampleType::float32, 48000, 1, false));
        EXPECT_TRUE(read.ok);
        EXPECT_EQ(std::int64_t(read.frames()), reader->length());
        // What a killed recording keeps still begins with the encoder's 1024 frames of priming.
        const std::int64_t kept = std::int64_t(read.frames()) - 1024;
        // 24000 frames are half a second. Of 144500 frames at least 120500 must be left; for 14400
        // the bound is negative, and there the open, the read and the level carry the check.
        EXPECT_GE(kept, frames - 24000);
        EXPECT_LE(kept, frames);
        // The decoded samples are 1024 longer than `kept`, so this range ends 1024 frames before
        // the last one.
        EXPECT_NEAR(rmsOf(read.channels[0], 2048, std::size_t(kept)), 0.5 / std::sqrt(2.0), 0.02);
        EXPECT_EQ(standardError.finish(), "");
    }
}

TEST_F(AudioFileWriterTest, AFailedWriteIsReportedAndEveryLaterWriteRefused)
{
    const std::string path = folder.path("full.m4a");
    // Both the ignored signal and the size limit apply to a whole process, and a lowered hard
    // limit cannot be raised again without privilege, so they are set in a child.
    const int status = inChild([&] {
        // The file may not grow past 16 KiB: about two seconds at 64 kbit/s.
        signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of killing the
        // child.
        const rlimit limit{16384, 16384};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        auto writer = files.openForWriting(path, aac(48000), SampleType::float32, false);
        if (!writer) return 11;
        // Thirty seconds need about 240000 bytes, far more than 16384, so writeTone has to meet a
        // refusal on the way.
        if (writeTone(*writer, 30 * 48000)) return 12;
        if (writer->write(*tone(writer->processingFormat(), 48000, 0, 440, 0.5))) return 13;
        // The second close runs only if the first answered false, so status 0 means that both of
        // them reported the failure.
        if (writer->close() || writer->close()) return 14;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // The whole fragments written before the failure are kept, without the one torn by it.
    EXPECT_EQ(probeStream(path, "codec_name"), "aac");
    const auto reader = files.openForReading(path);
    ASSERT_NE(reader, nullptr);
    const ReadResult read = readAll(*reader, *AudioFormat::make(SampleType::float32, 48000, 1, false));
    EXPECT_TRUE(read.ok);
    // One second is asked for out of the roughly two that fit, which leaves room for box overhead
    // and the torn fragment.
    EXPECT_GE(read.frames(), 48000u);
    EXPECT_NEAR(rmsOf(read.channels[0], 2048, 48000), 0.5 / std::sqrt(2.0), 0.02);
}

TEST_F(AudioFileWriterTest, TheClosedFileKeepsThePermissionsItWasCreatedWith)
{
    const std::string path = folder.path("mode.m4a");
    // The umask is process-wide and is put back right after the open, before an assertion can
    // leave the test. A new file asked for with 0666 gets 0644 under 022. Close replaces the
    // recording by another file at a time when the old umask is back, so the mode has to be
    // carried over.
    const mode_t previous = umask(022);
    auto writer = files.openForWriting(path, aac(48000), SampleType::float32, false);
    umask(previous);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writeTone(*writer, 48000));
    writer->close();
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(AudioFileWriterTest, ASymbolicLinkIsWrittenThroughAndStaysALink)
{
    std::filesystem::create_directory(folder.path("elsewhere"));
    for (const bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "to a file" : "to a file not made yet");
        const std::string target = folder.path(std::string("elsewhere/") + (targetExists ? "old.m4a" : "new.m4a"));
        const std::string link = folder.path(std::string("link-") + (targetExists ? "old.m4a" : "new.m4a"));
        // The stream is a temporary and is closed at the end of the statement, so the old content
        // is on disk before the writer opens the link. In the second round the link points to
        // nothing yet.
        if (targetExists) std::ofstream(target) << "an older file";
        std::filesystem::create_symlink(target, link);

        auto writer = files.openForWriting(link, aac(48000), SampleType::float32, false);
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(writeTone(*writer, 48000));
        EXPECT_TRUE(writer->close());

        // Renaming the finished file onto the link's own path would put a plain file there; it has
        // to replace the target instead.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link), target);
        EXPECT_FALSE(isFragmented(target));
        EXPECT_EQ(probeStream(target, "duration"), "1.000000");
        EXPECT_EQ(expectTone(target, 1.0), 48000u);
    }
    // Neither the target's folder nor the link's may keep a hidden leftover, whichever of them the
    // finished file was made in.
    EXPECT_EQ(namesIn(folder.path("elsewhere")), (std::vector<std::string>{"new.m4a", "old.m4a"}));
    EXPECT_EQ(namesIn(folder.path("")), (std::vector<std::string>{"elsewhere", "link-new.m4a", "link-old.m4a"}));
}

TEST_F(AudioFileWriterTest, WhatIsNoRegularFileIsRefusedAndLeftAsItIs)
{
    const std::string fifo = folder.path("fifo.m4a");
    const std::string readFifo = folder.path("read-fifo.m4a");
    const std::string directory = folder.path("folder.m4a");
    const std::string toNull = folder.path("null.m4a");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(readFifo.c_str(), 0644), 0);
    std::filesystem::create_directory(directory);
    std::filesystem::create_symlink("/dev/null", toNull);
    const int status = inChild([&] {
        // Waiting for a FIFO's reader would be a hang: that fails the test instead.
        alarm(10);
        // Opening a FIFO for writing normally blocks until a reader exists. `fifo` has none, while
        // `readFifo` has this one, opened without blocking, so it must be refused for what it is
        // and not for lack of a reader.
        const int reader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK);
        int refusals = 0;
        for (const std::string& path : {fifo, readFifo, directory, toNull})
            refusals += files.openForWriting(path, aac(48000), SampleType::float32, false) == nullptr;
        char byte;
        // A read of 0 means that no writer holds the FIFO and no byte went in. A byte would give
        // 1, and a writer still connected would give -1.
        return refusals == 4 && read(reader, &byte, 1) == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_fifo(readFifo));
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    EXPECT_EQ(std::filesystem::read_symlink(toNull), "/dev/null");
}

TEST_F(AudioFileWriterTest, AFolderThatCannotTakeTheFinishedFileIsFoundOutBeforeTheFileIsTouched)
{
    const std::string earlier = folder.path("locked/earlier.m4a");
    std::filesystem::create_directory(folder.path("locked"));
    {
        auto writer = files.openForWriting(earlier, aac(48000), SampleType::float32, false);
        ASSERT_TRUE(writer && writeTone(*writer, 48000) && writer->close());
    }
    const auto size = std::filesystem::file_size(earlier);
    // Without write permission on the folder no name can be added or replaced in it, yet the
    // earlier file itself can still be opened and truncated. That is why the check has to precede
    // the open.
    chmod(folder.path("locked").c_str(), 0555);
    const int status = inChild([&] {
        // Mode bits do not hold back a privileged process, so a run as root would open the file
        // after all. This happens in a child so that the parent keeps its rights.
        if (!dropFilePermissionOverrides()) return 10;
        return files.openForWriting(earlier, aac(48000), SampleType::float32, false) == nullptr ? 0 : 11;
    });
    chmod(folder.path("locked").c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::filesystem::file_size(earlier), size);
    EXPECT_EQ(expectTone(earlier, 1.0), 48000u);
    EXPECT_EQ(namesIn(folder.path("locked")), std::vector<std::string>{"earlier.m4a"});
}

TEST_F(AudioFileWriterTest, AFolderLockedDuringTheRecordingLeavesItFragmentedAndCloseSaysSo)
{
    const std::string path = folder.path("locking/rec.m4a");
    std::filesystem::create_directory(folder.path("locking"));
    const int status = inChild([&] {
        if (!dropFilePermissionOverrides()) return 10;
        auto writer = files.openForWriting(path, aac(48000), SampleType::float32, false);
        if (!writer || !writeTone(*writer, 2 * 48000)) return 11;
        // The folder is locked only after the open has passed its own check, so the trouble first
        // shows when the file is finished.
        chmod(folder.path("locking").c_str(), 0555);
        return writer->close() ? 12 : 0;
    });
    chmod(folder.path("locking").c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(isFragmented(path));
    // Close fails, but the two seconds appended before it are all there. The count is not compared
    // exactly, since a fragmented file also yields its priming.
    expectTone(path, 2.0);
    EXPECT_EQ(namesIn(folder.path("locking")), std::vector<std::string>{"rec.m4a"});
}

TEST_F(AudioFileWriterTest, AKillWhileClosingLeavesOneWholeFileAndNothingBeside)
{
    int finished = 0;
    // The delays reach from a kill at the very start of close to one that probably comes after it.
    // Each round checks for 19.5 of the 20 seconds, the half second being what a kill may cost.
    for (const auto delay : {0ms, 1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 64ms}) {
        SCOPED_TRACE(delay.count());
        const std::string name = "closing" + std::to_string(delay.count()) + ".m4a";
        const std::string path = folder.path(name);
        std::unique_ptr<platform::AudioFileWriter> writer;
        ASSERT_TRUE(killedInChild(
            [&] {
                writer = files.openForWriting(path, aac(48000), SampleType::float32, false);
                return writer && writeTone(*writer, 20 * 48000);
            },
            [&] { writer->close(); }, delay));

        // Either the fragmented recording or the finished one, whole either way.
        expectTone(path, 19.5);
        finished += !isFragmented(path);
        // A kill between naming the finished file and renaming it leaves it under a hidden name
        // beside: the next recording to the same path removes it.
        for (const std::string& beside : namesIn(folder.path(""))) {
            EXPECT_TRUE(beside == name || beside.starts_with("." + name + ".")) << beside;
        }
        // Opening is enough to clear the leftover; the writer is a temporary and is destroyed
        // within the statement, without a frame written.
        ASSERT_NE(files.openForWriting(path, aac(48000), SampleType::float32, false), nullptr);
        EXPECT_EQ(namesIn(folder.path("")), std::vector<std::string>{name});
        std::filesystem::remove(path);
    }
    // How many rounds finish in time depends on the machine, so the count is recorded and not
    // asserted.
    RecordProperty("finishedBeforeTheKill", finished);
}

// What a run killed while finishing leaves beside a recording, as the writer marks it.
void plantLeftover(const std::string& path, bool marked = true)
{
    // The temporary stream is closed at the end of the statement. The mark below is an attribute
    // of the file and not of its name, so a hard link to the file carries it too.
    std::ofstream(path) << "a finished recording";
    if (marked) {
        ASSERT_EQ(setxattr(path.c_str(), "user.ostrel-transcribe.unfinished", "1", 1, 0), 0) << path;
    }
}

TEST_F(AudioFileWriterTest, OpeningAndFinishingRemoveWhatKilledRunsLeftOfTheSameFileAndNothingElse)
{
    const std::string path = folder.path("rec.m4a");
    plantLeftover(folder.path(".rec.m4a.Ab3dE9xZ"));
    plantLeftover(folder.path(".rec.m4a.Qw7rTy"));  // without unnamed files: mkstemp's name
    // Each of these misses one condition for removal, so a sweep that forgets a condition shows up
    // as one missing name.
    const std::vector<std::string> kept = {
        ".other.m4a.Ab3dE9xZ",  // another recording's
        ".rec.m4a.Ab3dE9xZ9",   // no name the writer gives
        ".rec.m4a.InUse123",    // locked: a run still finishing it
        ".rec.m4a.Linked12",    // another name for it exists
        ".rec.m4a.Symlink1",    // a link, to a marked file
        ".rec.m4a.Unmarked",    // not marked as ours
    };
    plantLeftover(folder.path(kept[0]));
    plantLeftover(folder.path(kept[1]));
    plantLeftover(folder.path(kept[2]));
    // flock belongs to the open file description, so this lock also stands against another open of
    // the same file within this process, which is how the writer meets it.
    const int inUse = open(folder.path(kept[2]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(inUse, LOCK_EX), 0);
    plantLeftover(folder.path(kept[3]));
    std::filesystem::create_hard_link(folder.path(kept[3]), folder.path("a hard link"));
    // The link's target is a relative name and resolves within the same folder, to the marked file
    // of the other recording.
    std::filesystem::create_symlink(kept[0], folder.path(kept[4]));
    plantLeftover(folder.path(kept[5]), false);
    std::vector<std::string> expected = kept;
    expected.insert(expected.begin(), "a hard link");
    expected.push_back("rec.m4a");
    std::sort(expected.begin(), expected.end());

    auto writer = files.openForWriting(path, aac(48000), SampleType::float32, false);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(namesIn(folder.path("")), expected) << "when the recording opens";
    ASSERT_TRUE(writeTone(*writer, 48000));
    // Planted after the open has swept the folder, so only the sweep at close can remove it.
    plantLeftover(folder.path(".rec.m4a.Late5678"));
    EXPECT_TRUE(writer->close());
    // The descriptor is still open here, so the locked file is protected during the second sweep
    // as well.
    EXPECT_EQ(namesIn(folder.path("")), expected) << "when the recording is finished";
    ::close(inUse);
    EXPECT_EQ(expectTone(path, 1.0), 48000u);
}

}  // namespace
}  // namespace ostrel::testing
