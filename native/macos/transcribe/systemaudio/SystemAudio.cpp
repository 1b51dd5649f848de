/*
 * Answers whether the machine's output audio may be recorded, asks for that permission, and
 * records the audio to an .m4a file until told to stop. Each job ends the process with one final
 * JSON line, a result or a failure, so control does not come back to the caller. In a recording,
 * audio passes from the process tap through a private aggregate device to the writer, and the
 * job's thread meanwhile sleeps on a latch. Stop triggers, the writer and the device watch all
 * trip that same latch. Teardown then runs in a fixed order, and only afterwards is the outcome
 * judged.
 */
#include "systemaudio/SystemAudio.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "output/JsonLine.hpp"
#include "output/Milliseconds.hpp"
#include "runtime/Latch.hpp"
#include "runtime/SerialQueue.hpp"
#include "runtime/StopTriggers.hpp"
#include "runtime/OsVersion.hpp"
#include "systemaudio/AudioCapturePermission.hpp"
#include "systemaudio/DeviceAliveWatch.hpp"
#include "systemaudio/ProcessTap.hpp"
#include "systemaudio/SystemAudioWriter.hpp"

namespace ostrel::SystemAudio {

using namespace platform;

namespace {

constexpr std::string_view permissionMessage = "Recording this Mac's audio has not been allowed.";

[[noreturn]] void answer(const Platform& platform, AudioCapturePermission permission)
{
    emit({{"supported", true}, {"permission", permission.rawValue()}, {"os", osVersion(platform.system)}}, 0);
}

// An empty optional compares unequal to denied, so a permission state that cannot be read does not
// count as a refusal and the recording goes on to try the tap.
bool isDenied(const std::optional<AudioCapturePermission>& permission)
{
    return permission == AudioCapturePermission::denied;
}

// Ignores case: "talk.M4A" passes. The size check must come first, because for a path such as
// "m4a" (3 characters against 4) the iterator arithmetic would start before the string. The cast
// is needed because std::tolower is undefined for negative char values.
bool endsInM4a(const std::string& path)
{
    constexpr std::string_view extension = ".m4a";
    if (path.size() < extension.size()) return false;
    return std::equal(extension.begin(), extension.end(), path.end() - extension.size(), [](char wanted, char given) {
        return wanted == std::tolower(static_cast<unsigned char>(given));
    });
}

// What the recording has made so far, released in reverse order of creation before any failure.
struct CaptureObjects {
    explicit CaptureObjects(const Platform& platform) : platform(platform) {}

    const Platform& platform;
    AudioObjectID tap = kAudioObjectUnknown;
    std::shared_ptr<AudioFileWriter> file;
    AudioObjectID aggregateDevice = kAudioObjectUnknown;
    // Set only once the device has accepted the callback, so fail never destroys an IOProc that
    // was not made.
    std::optional<AudioDeviceIOProcID> ioProc;

    // Each step is skipped when its object was never made, so this can be called at any stage of
    // the setup. The IOProc goes before the device it is attached to, and the device before the
    // tap it reads.
    [[noreturn]] void fail(Failure code, std::string_view message)
    {
        if (ioProc) platform.audioCapture.destroyIOProcID(aggregateDevice, *ioProc);
        if (aggregateDevice != kAudioObjectUnknown) platform.audioCapture.destroyAggregateDevice(aggregateDevice);
        if (tap != kAudioObjectUnknown) platform.audioCapture.destroyProcessTap(tap);
        // The file stays where it is, but closed, so that it is a valid (empty) recording.
        if (file) file->close();
        ostrel::fail(code, message);
    }
};

}  // namespace

// Never prompts. A state that cannot be read is reported as undetermined.
void check(const Platform& platform)
{
    answer(platform, AudioCapturePermission::current(platform.permissionLibraryPath)
                         .value_or(AudioCapturePermission::undetermined));
}

void request(const Platform& platform, std::chrono::milliseconds askDeadline)
{
    const std::string& library = platform.permissionLibraryPath;
    if (AudioCapturePermission::current(library) == AudioCapturePermission::granted) {
        answer(platform, AudioCapturePermission::granted);
    }
    // Tests whether an answer came, not whether it was yes: a "no" also enters this branch.
    if (const std::optional<bool> granted = AudioCapturePermission::ask(library, askDeadline)) {
        // The service's own state wins over the reply; the reply counts only when that state
        // cannot be read.
        answer(platform, AudioCapturePermission::current(library).value_or(
                             *granted ? AudioCapturePermission::granted : AudioCapturePermission::denied));
    }
    // The service gave no answer: whether a tap can be made tells whether recording is allowed.
    AudioObjectID tap = kAudioObjectUnknown;
    const bool tapCreated = createTap(platform, {}, tap) == noErr;
    // Only the outcome of the attempt matters, so the tap is released at once.
    if (tapCreated) platform.audioCapture.destroyProcessTap(tap);
    answer(platform, AudioCapturePermission::current(library).value_or(
                         tapCreated ? AudioCapturePermission::granted : AudioCapturePermission::denied));
}

void capture(const Platform& platform, const std::string& to, std::optional<std::int32_t> excluding)
{
    // Before anything here starts a thread: the stop signals the triggers observe later must be
    // blocked in every thread.
    takeStopSignals();
    const auto startTime = platform.system.now();
    const std::string& library = platform.permissionLibraryPath;
    if (!endsInM4a(to)) fail(Failure::badUsage, "The output file must end in .m4a.");
    if (isDenied(AudioCapturePermission::current(library))) fail(Failure::permissionDenied, permissionMessage);

    std::vector<AudioObjectID> exclusion;
    if (excluding) {
        // A process without an audio object is no error: the list stays empty and nothing is
        // excluded.
        if (const auto object = processObject(platform, *excluding)) exclusion.push_back(*object);
    }

    CaptureObjects made(platform);
    AudioObjectID tap = kAudioObjectUnknown;
    // Nothing has been made yet, so the plain fail is enough here; from the next step on, failures
    // must go through made.fail to release the tap.
    if (const OSStatus status = createTap(platform, exclusion, tap); status != noErr) {
        const bool refused =
            status == kAudioHardwareIllegalOperationError || isDenied(AudioCapturePermission::current(library));
        if (refused) fail(Failure::permissionDenied, permissionMessage);
        fail(Failure::failed, "The audio tap could not be created.");
    }
    made.tap = tap;
    // Creating the tap can succeed even though permission is denied, so the state is read again
    // before a file is created.
    if (isDenied(AudioCapturePermission::current(library))) made.fail(Failure::permissionDenied, permissionMessage);

    const std::optional<AudioFormat> tapFormat = format(platform, made.tap);
    if (!tapFormat) made.fail(Failure::failed, "The audio tap has no readable format.");

    const AudioFileSettings settings{kAudioFormatMPEG4AAC, tapFormat->sampleRate(), 1, bitRate};
    made.file = platform.audioFiles.openForWriting(to, settings, SampleType::float32, false);
    if (!made.file) made.fail(Failure::failed, "The recording file could not be created.");

    // Shared ownership, because the stop triggers run on threads that are never joined and may
    // still hold the latch when this function is done with it.
    const auto latch = Latch::make();
    // Read on the job's thread only after the capture queue has run the writer's stop.
    const auto firstBufferTime = std::make_shared<std::chrono::system_clock::time_point>(platform.system.now());
    auto writer = SystemAudioWriter::make(
        platform.audioFiles, made.file, *tapFormat,
        [&system = platform.system, firstBufferTime, startTime] {
            *firstBufferTime = system.now();
            writeLine({{"kind", "ready"}, {"ms", millisecondsBetween(startTime, *firstBufferTime)}});
        },
        [latch] { latch->trip(); });
    if (!writer->canWrite()) made.fail(Failure::failed, "Audio from the tap could not be prepared for the file.");

    AudioObjectID aggregateDevice = kAudioObjectUnknown;
    if (platform.audioCapture.createAggregateDevice(aggregateDeviceDescription(platform, uid(platform, made.tap)),
                                                    aggregateDevice) != noErr) {
        made.fail(Failure::failed, "The capture device could not be created.");
    }
    made.aggregateDevice = aggregateDevice;

    SerialQueue queue(OSTREL_BUNDLE_PREFIX ".transcribe.systemaudio");
    if (!queue.started()) made.fail(Failure::failed, "The capture could not be attached to the device.");
    // A device that dies takes the rest of the recording with it: stop, keep what was written, and fail.
    DeviceAliveWatch alive(platform.audioHardware, made.aggregateDevice, queue, [latch] { latch->trip(); });
    AudioDeviceIOProcID ioProc = 0;
    const OSStatus ioStatus = platform.audioCapture.createIOProcIDWithBlock(
        ioProc, made.aggregateDevice, queue,
        [writer](const AudioTimeStamp&, const AudioBufferList& input, const AudioTimeStamp&, AudioBufferList&,
                 const AudioTimeStamp&) { writer->take(input); });
    if (ioStatus != noErr || ioProc == 0) made.fail(Failure::failed, "The capture could not be attached to the device.");
    made.ioProc = ioProc;

    // Armed before the device starts, so a recording that cannot be stopped never begins. If
    // standard input has already ended, the latch is tripped early; the trip is counted and the
    // wait below returns at once.
    if (!armStopTriggers(latch, SystemAudio::signalSources))
        made.fail(Failure::failed, "The capture could not be started.");
    if (platform.audioCapture.deviceStart(made.aggregateDevice, ioProc) != noErr) {
        made.fail(Failure::failed, "The capture could not be started.");
    }

    // The latch does not tell who tripped it: an ordinary stop, a writer failure and a lost device
    // all continue here and are told apart after teardown.
    latch->wait();

    platform.audioCapture.deviceStop(made.aggregateDevice, ioProc);
    platform.audioCapture.destroyIOProcID(made.aggregateDevice, ioProc);
    // The queue is serial, so buffers queued earlier are written before the writer stops. Waiting
    // for it also makes the writer's state and firstBufferTime readable on this thread.
    queue.sync([&writer] { writer->stop(); });
    // The listener must be removed while the device still exists.
    alive.stop();
    platform.audioCapture.destroyAggregateDevice(made.aggregateDevice);
    platform.audioCapture.destroyProcessTap(made.tap);
    // A file that could not be finished is no recording to report, whatever it still holds.
    const bool finished = made.file->close();
    // Everything is already released, so made.fail would destroy the objects a second time.
    if (writer->failed() || alive.lost() || !finished) fail(Failure::failed, "The recording could not be written.");
    const std::int64_t bytes = platform.system.fileSize(to).value_or(0);
    // The length runs from the first buffer, not from the start of the job: with a start at 0 ms,
    // a first buffer at 250 ms and this point at 5250 ms, it reports 5000.
    emit({{"kind", "done"},
          {"path", to},
          {"ms", millisecondsBetween(*firstBufferTime, platform.system.now())},
          {"bytes", bytes}},
         0);
}

}  // namespace ostrel::SystemAudio
