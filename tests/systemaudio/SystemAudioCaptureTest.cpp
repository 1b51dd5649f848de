/*
 * Runs the capture command as a job against simulated audio and checks its output lines, its exit
 * status and the order of its audio calls. The simulation journals these calls to a scratch file,
 * which is read once the job has ended. The tests cover set-up failures step by step, the ways a
 * recording ends (input at its end, a signal, a failing file) and the exclusion of one process.
 * The last test uses the real system services and decodes the finished file to measure which tones
 * it holds.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <regex>

#include "SystemAudioTestSupport.hpp"
#include "platform/linux/system/LinuxSystemServices.hpp"
#include "support/JobRunner.hpp"
#include "systemaudio/SystemAudio.hpp"

namespace ostrel::testing {
namespace {

using namespace platform;
using namespace std::chrono_literals;

// Object IDs count up from firstObject in a new simulation, so these texts hold only while a
// recording creates its tap first and its device second, on a simulation of its own.
const std::string tap = std::to_string(SimAudioCapture::firstObject);
const std::string device = std::to_string(SimAudioCapture::firstObject + 1);
const std::string tapMade = "createProcessTap " + tap + " excluding none";
const std::string tapDestroyed = "destroyProcessTap " + tap;
const std::string deviceMade = "createAggregateDevice " + device;
const std::string deviceDestroyed = "destroyAggregateDevice " + device;
// The second half undoes the first in reverse order: stop before the IO proc goes, the IO proc
// before the device, the device before the tap. Tests that get as far as a running device compare
// their journal with this list.
const std::vector<std::string> wholeRecording{tapMade,          deviceMade,        "createIOProcID 1", "deviceStart 1",
                                              "deviceStop 1",   "destroyIOProcID 1", deviceDestroyed,  tapDestroyed};

const char* const notAllowed = R"({"error":"permission-denied","message":"Recording this Mac's audio has not been allowed."})";

// The message goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string failed(const std::string& message)
{
    return R"({"error":"failed","message":")" + message + R"("})";
}

class SystemAudioCapture : public ::testing::Test {
protected:
    // Permission is granted unless a test calls allow again before it records.
    void SetUp() override { allow({0}); }

    // Scripts the successive preflight results. With -1 as the answer, a request for permission
    // would never be answered.
    void allow(std::vector<std::int32_t> preflight)
    {
        PermissionFixture::configure(PermissionFixture::path, std::move(preflight), -1, 0, "");
    }

    // Runs one recording as a job and journals its audio calls. The simulation must be fully set
    // up before this call, apart from what options.alongside changes while the job runs.
    JobOutcome record(SimulatedSystemAudio& sim, const std::string& path, std::optional<std::int32_t> excluding,
                      JobOptions options = {})
    {
        sim.capture.journalTo(journal);
        return runJob([&] { SystemAudio::capture(sim.platform(), path, excluding); }, options);
    }

    // Has to stay ahead of journal and path, which are initialised from it in declaration order.
    ScratchFolder scratch;
    const std::string journal = scratch.path("calls");
    const std::string path = scratch.path("take.m4a");
};

// One way for the set-up to fail. The faults and the optional tap format are the input; without a
// tap format the simulation keeps its own. line, calls and fileKept are the output line, the
// journal and whether the output file is there afterwards.
struct FailureCase {
    const char* name;
    const char* fileName;
    std::vector<std::int32_t> preflight;
    SimCaptureFaults captureFaults;
    SimFileFaults fileFaults;
    std::optional<AudioStreamBasicDescription> tapFormat;
    std::string line;
    std::vector<std::string> calls;
    bool fileKept;
};

// ctest lists a parameterised case by what gtest prints for it: its name, not its bytes.
void PrintTo(const FailureCase& test, std::ostream* out) { *out << test.name; }

// Takes a pointer to the member to set, so each case names the one call that fails while the
// others keep their defaults.
SimCaptureFaults captureFault(OSStatus SimCaptureFaults::*fault, OSStatus status = kAudioHardwareUnspecifiedError)
{
    SimCaptureFaults faults;
    faults.*fault = status;
    return faults;
}

// A flag and not an OSStatus, so captureFault cannot set it.
SimCaptureFaults ioProcWithoutID()
{
    SimCaptureFaults faults;
    faults.ioProcWithoutID = true;
    return faults;
}

SimFileFaults fileFault(bool SimFileFaults::*fault)
{
    SimFileFaults faults;
    faults.*fault = true;
    return faults;
}

AudioStreamBasicDescription stereo48k()
{
    return AudioFormat::make(SampleType::float32, 48000, 2, true)->streamDescription();
}

// Otherwise valid, so the rate is the only reason to reject it.
AudioStreamBasicDescription withoutRate()
{
    AudioStreamBasicDescription description = stereo48k();
    description.mSampleRate = 0;
    return description;
}

class SystemAudioCaptureFailure : public SystemAudioCapture, public ::testing::WithParamInterface<FailureCase> {};

// Runs one failing set-up and checks that what had been made is destroyed again, last made first,
// and that a single error line comes out with status 1.
TEST_P(SystemAudioCaptureFailure, UndoesWhatWasMadeInReverseOrder)
{
    const FailureCase& test = GetParam();
    // Replaces the granted state from SetUp with the results of this case.
    allow(test.preflight);
    SimulatedSystemAudio sim(PermissionFixture::path, test.fileFaults);
    sim.capture.setFaults(test.captureFaults);
    if (test.tapFormat) sim.capture.setTapFormat(*test.tapFormat);
    const std::string output = scratch.path(test.fileName);

    const JobOutcome outcome = record(sim, output, std::nullopt);

    EXPECT_EQ(outcome.standardOutput, test.line + "\n");
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(outcome.exitStatus, 1);
    // Failed calls leave no line in the journal, so the list shows what was really made and
    // undone.
    EXPECT_EQ(linesOf(journal), test.calls);
    EXPECT_EQ(std::filesystem::exists(output), test.fileKept);
}

// The cases follow the set-up: extension, permission, tap, permission again, tap format, file,
// converter, device, IO proc, start. An illegal-operation error from the tap counts as not
// allowed; another error does so only if the next preflight says denied, as in {2, 1}. When the
// start fails, the tap, device and IO proc exist, so IO proc, device and tap are destroyed in that
// order, without a deviceStop. Once the file has been created, a later failure leaves it in place.
INSTANTIATE_TEST_SUITE_P(
    SetUpSteps, SystemAudioCaptureFailure,
    ::testing::Values(
        FailureCase{"otherExtension", "take.wav", {0}, {}, {}, {},
                    R"({"error":"bad-usage","message":"The output file must end in .m4a."})", {}, false},
        FailureCase{"extensionThenMore", "take.m4a.part", {0}, {}, {}, {},
                    R"({"error":"bad-usage","message":"The output file must end in .m4a."})", {}, false},
        FailureCase{"noExtension", "m4a", {0}, {}, {}, {},
                    R"({"error":"bad-usage","message":"The output file must end in .m4a."})", {}, false},
        FailureCase{"deniedBeforeAnything", "take.m4a", {1}, {}, {}, {}, notAllowed, {}, false},
        FailureCase{"tapRefused", "take.m4a", {2},
                    captureFault(&SimCaptureFaults::createTap, kAudioHardwareIllegalOperationError), {}, {},
                    notAllowed, {}, false},
        FailureCase{"tapFailedAndNowDenied", "take.m4a", {2, 1}, captureFault(&SimCaptureFaults::createTap), {}, {},
                    notAllowed, {}, false},
        FailureCase{"tapFailed", "take.m4a", {2}, captureFault(&SimCaptureFaults::createTap), {}, {},
                    failed("The audio tap could not be created."), {}, false},
        FailureCase{"deniedOnceTheTapExists", "take.m4a", {2, 1}, {}, {}, {}, notAllowed, {tapMade, tapDestroyed},
                    false},
        FailureCase{"tapFormatUnreadable", "take.m4a", {0}, captureFault(&SimCaptureFaults::readTapFormat), {}, {},
                    failed("The audio tap has no readable format."), {tapMade, tapDestroyed}, false},
        FailureCase{"tapFormatWithoutRate", "take.m4a", {0}, {}, {}, withoutRate(),
                    failed("The audio tap has no readable format."), {tapMade, tapDestroyed}, false},
        FailureCase{"fileNotCreated", "take.m4a", {0}, {}, fileFault(&SimFileFaults::openForWritingFails), {},
                    failed("The recording file could not be created."), {tapMade, tapDestroyed}, false},
        FailureCase{"noConverter", "take.m4a", {0}, {}, fileFault(&SimFileFaults::makeConverterFails), stereo48k(),
                    failed("Audio from the tap could not be prepared for the file."), {tapMade, tapDestroyed}, true},
        FailureCase{"deviceNotCreated", "take.m4a", {0}, captureFault(&SimCaptureFaults::createAggregateDevice), {},
                    {}, failed("The capture device could not be created."), {tapMade, tapDestroyed}, true},
        FailureCase{"ioProcFailed", "take.m4a", {0}, captureFault(&SimCaptureFaults::createIOProc), {}, {},
                    failed("The capture could not be attached to the device."),
                    {tapMade, deviceMade, deviceDestroyed, tapDestroyed}, true},
        FailureCase{"ioProcWithoutID", "take.m4a", {0}, ioProcWithoutID(), {}, {},
                    failed("The capture could not be attached to the device."),
                    {tapMade, deviceMade, deviceDestroyed, tapDestroyed}, true},
        FailureCase{"deviceDoesNotStart", "take.m4a", {0}, captureFault(&SimCaptureFaults::deviceStart), {}, {},
                    failed("The capture could not be started."),
                    {tapMade, deviceMade, "createIOProcID 1", "destroyIOProcID 1", deviceDestroyed, tapDestroyed},
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// The default job options close the input, so the recording is told to stop as soon as it looks.
// It still goes through the whole set-up and teardown.
TEST_F(SystemAudioCapture, InputAlreadyAtItsEndStopsAtOnceWithoutReady)
{
    allow({2});  // undetermined does not stop the recording: the tap decides
    SimulatedSystemAudio sim(PermissionFixture::path);
    // The cycles carry no audio, so no ready line is printed and the length stays 0 ms.
    sim.capture.setEmptyCycles(true);
    // The byte count in the done line comes from the simulated system, so it is 5678 whatever was
    // really written.
    sim.system.fileSizes[path] = 5678;

    const JobOutcome outcome = record(sim, path, std::nullopt);

    EXPECT_EQ(outcome.standardOutput, R"({"kind":"done","path":")" + path + R"(","ms":0,"bytes":5678})" "\n");
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(linesOf(journal), wholeRecording);
}

TEST_F(SystemAudioCapture, ExcludesTheAudioObjectOfTheProcessWhenThereIsOne)
{
    // No process given, process 4242 with audio object 77, and process 999 without an object. The
    // last one must record with nothing excluded instead of failing.
    const std::vector<std::pair<std::optional<std::int32_t>, std::string>> cases{
        {std::nullopt, tapMade}, {4242, "createProcessTap " + tap + " excluding 77"}, {999, tapMade}};
    for (const auto& [pid, tapCall] : cases) {
        // All three runs share one journal path; removing the file makes sure that its first line
        // belongs to this run.
        std::filesystem::remove(journal);
        SimulatedSystemAudio sim(PermissionFixture::path);
        sim.capture.setProcessObject(4242, 77);

        const JobOutcome outcome = record(sim, path, pid);

        EXPECT_EQ(outcome.exitStatus, 0);
        // Calling front on an empty list would be undefined, so the test ends here if nothing was
        // journaled.
        ASSERT_FALSE(linesOf(journal).empty());
        EXPECT_EQ(linesOf(journal).front(), tapCall);
    }
}

class SystemAudioCaptureSignal : public SystemAudioCapture, public ::testing::WithParamInterface<int> {};

// Checks the two times the command reports, using a clock that only the test moves. ready counts
// from the start of the device to the first audio, 1500 ms; done counts from that first audio to
// the signal, 2250 ms, and not the 3750 ms since the start.
TEST_P(SystemAudioCaptureSignal, EndsTheRecordingInOrder)
{
    SimulatedSystemAudio sim(PermissionFixture::path);
    // The device first runs without audio, which lets the clock move on before the first sound
    // arrives.
    sim.capture.setEmptyCycles(true);
    // The upper-case extension and the blank in the name are deliberate: both must be accepted,
    // and the path must come back unchanged.
    const std::string upperCase = scratch.path("Take One.M4A");
    sim.system.fileSizes[upperCase] = 100;
    JobOptions options;
    // With the input left open, the signal is what ends the recording.
    options.closeInput = false;
    // In the child: audio starts 1.5 s after the device did, and the signal comes 2.25 s later.
    options.alongside = [&sim, signalNumber = GetParam()] {
        if (!sim.capture.waitForCycles(1, 20s)) return;
        sim.system.advance(1500ms);
        // Must follow the first advance: audio arriving earlier would make the ready line read 0
        // instead of 1500.
        sim.capture.setEmptyCycles(false);
        // Lets cycles run before the clock moves again. If the first audio came only after the
        // second advance, ready would read 3750.
        if (!sim.capture.waitForCycles(10, 20s)) return;
        sim.system.advance(2250ms);
        ::kill(::getpid(), signalNumber);
    };

    const JobOutcome outcome = record(sim, upperCase, std::nullopt, options);

    EXPECT_EQ(outcome.lines(), (std::vector<std::string>{
                                   R"({"kind":"ready","ms":1500})",
                                   R"({"kind":"done","path":")" + upperCase + R"(","ms":2250,"bytes":100})"}));
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(linesOf(journal), wholeRecording);
}

INSTANTIATE_TEST_SUITE_P(Signals, SystemAudioCaptureSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "sigterm" : "sigint"); });

// Either fault must end in one error line in place of done, with status 1, while the audio side is
// still taken down completely and the file stays where it is.
TEST_F(SystemAudioCapture, AFailedWriteOrAFileThatCannotBeFinishedEndsInTheFailureNotDone)
{
    SimFileFaults failingWrite;
    // The first writes succeed, so the ready line is out before the failure. A fault from the very
    // first write would not test a recording already under way.
    failingWrite.writesFailFrom = 5;
    SimFileFaults failingFinish;
    // This fault shows only when the file is finished, so the recording has to be stopped before
    // it can appear.
    failingFinish.closeFails = true;
    for (const SimFileFaults& faults : {failingWrite, failingFinish}) {
        SCOPED_TRACE(faults.closeFails ? "the finish fails" : "a write fails");
        std::filesystem::remove(journal);
        SimulatedSystemAudio sim(PermissionFixture::path, faults);
        JobOptions options;
        options.closeInput = false;
        // Stops a recording that nothing else stops.
        options.alongside = [&sim] {
            if (sim.capture.waitForCycles(10, 20s)) ::kill(::getpid(), SIGTERM);
        };

        const JobOutcome outcome = record(sim, path, std::nullopt, options);

        EXPECT_EQ(outcome.lines(), (std::vector<std::string>{R"({"kind":"ready","ms":0})",
                                                             failed("The recording could not be written.")}));
        EXPECT_EQ(outcome.standardError, "");
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(linesOf(journal), wholeRecording);
        EXPECT_TRUE(std::filesystem::exists(path));
    }
}

// A sine of amplitude 0.4; the last test compares the measured level with this number.
float tone(double hertz, double seconds)
{
    return 0.4f * float(std::sin(2 * std::numbers::pi * hertz * seconds));
}

// The amplitude of one frequency in the samples (Goertzel).
double amplitudeAt(const std::vector<float>& samples, double hertz, double sampleRate)
{
    // The recurrence below needs just this one cosine per frequency and keeps two earlier values,
    // so one pass over the samples is enough.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hertz / sampleRate);
    double previous = 0, beforePrevious = 0;
    for (const float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    // A sine of amplitude A over N samples has the magnitude A * N / 2, which is undone here: 0.4
    // over 48000 samples gives 9600, and 2 * 9600 / 48000 is 0.4 again. The samples must not be
    // empty, or this divides zero by zero.
    return 2 * std::sqrt(power) / double(samples.size());
}

// Plays 440 Hz from object 77, which belongs to the excluded process 4242, and 1000 Hz from object
// 88. The finished file must hold the second tone at its level and next to nothing of the first.
TEST_F(SystemAudioCapture, RecordsEverythingButTheExcludedProcessIntoAnM4a)
{
    SimulatedSystemAudio sim(PermissionFixture::path);
    // Real system services stand in for the simulated ones, so times and the file size are
    // genuine. That is why the millisecond values below are matched as digits and not as fixed
    // numbers.
    LinuxSystemServices system;
    sim.capture.setProcessObject(4242, 77);
    sim.capture.play(77, [](double seconds) { return tone(440, seconds); });
    sim.capture.play(88, [](double seconds) { return tone(1000, seconds); });
    sim.capture.journalTo(journal);
    JobOptions options;
    options.closeInput = false;
    options.alongside = [&sim] {
        if (sim.capture.waitForCycles(150, 30s)) ::kill(::getpid(), SIGTERM);
    };

    const JobOutcome outcome = runJob(
        [&] {
            // Put together by hand because record would pass the simulated system along with the
            // rest.
            SystemAudio::capture(Platform{system, sim.speech, sim.files, sim.capture, sim.capture,
                                          sim.permissionLibraryPath},
                                 path, 4242);
        },
        options);

    ASSERT_EQ(outcome.exitStatus, 0) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardError, "");
    const std::vector<std::string> lines = outcome.lines();
    // Must hold before the lines are indexed.
    ASSERT_EQ(lines.size(), 2u) << outcome.standardOutput;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\{"kind":"ready","ms":\d+\})"))) << lines[0];
    std::smatch done;
    // The raw string needs its own delimiter because the pattern itself contains a closing
    // parenthesis followed by a quote, which would end a plain one.
    ASSERT_TRUE(std::regex_match(lines[1], done, std::regex(R"re(\{"kind":"done","path":"([^"]*)","ms":\d+,"bytes":(\d+)\})re")))
        << lines[1];
    EXPECT_EQ(done[1], path);
    // The reported size must be that of the finished file, so it has to be read after the file is
    // closed.
    EXPECT_EQ(std::stoll(done[2]), std::int64_t(std::filesystem::file_size(path)));

    FfmpegAudioFiles files;
    auto reader = files.openForReading(path);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->fileFormat().channelCount(), 1u);
    EXPECT_EQ(reader->fileFormat().sampleRate(), 48000);
    // At least the 150 cycles of 480 frames that ran before the signal were written.
    EXPECT_GE(reader->length(), 150 * 480);
    auto buffer = PCMBuffer::make(*AudioFormat::make(SampleType::float32, 48000, 1, false), 4096);
    std::vector<float> samples;
    // Ends on a failed read as well as at the end of the file; the comparison with the reader's
    // length below tells the two apart.
    while (reader->read(*buffer) && buffer->frameLength() > 0) {
        samples.insert(samples.end(), buffer->floatChannelData(0), buffer->floatChannelData(0) + buffer->frameLength());
    }
    EXPECT_EQ(std::int64_t(samples.size()), reader->length());
    // The kept process is there at its level; the excluded one is not.
    EXPECT_NEAR(amplitudeAt(samples, 1000, 48000), 0.4, 0.05);
    // The limit is a fortieth of the 0.4 at which the excluded process plays.
    EXPECT_LT(amplitudeAt(samples, 440, 48000), 0.01);
}

}  // namespace
}  // namespace ostrel::testing
