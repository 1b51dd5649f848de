/*
 * Plays known tones into a Pulse server and records them back through the capture backend, so a
 * test can measure what arrived. Shell commands and paplay processes act as outside clients, while
 * record() works through the backend's own objects. The pieces can be chained: make a tone file,
 * start a Player on it, wait until plays() sees its stream, call record(), and pass the samples
 * and rate to tonePower(). processObject() turns the player's PID into the object that record()
 * takes in its exclusion list.
 */
#include "PulseServer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <thread>

#include "runtime/SerialQueue.hpp"

extern char** environ;

namespace ostrel::testing::pulse {

using namespace platform;

// The command goes through a shell, so pipelines work, and the exit status is that of the last
// command in the pipeline. plays() relies on this: there the result is grep's answer, not pactl's.
CommandResult run(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, count);
    // The output is read to its end before pclose, so the command can't block on a full pipe.
    // pclose returns a wait status, which is 0 only for a normal exit with code 0; a command ended
    // by a signal counts as failed.
    result.ok = pclose(pipe) == 0;
    return result;
}

bool serverIsUp() { return std::getenv("XDG_RUNTIME_DIR") && run("pactl info").ok; }

namespace {

std::string toneFile(int hertz, int channels, const std::string& peak)
{
    // The name holds every parameter, so different tones never share a file: toneFile(440) gives
    // ostrel-pulse-tone-440-1-0.4.wav. A file already there under that name is reused as it is.
    const auto path = std::filesystem::temp_directory_path() /
                      ("ostrel-pulse-tone-" + std::to_string(hertz) + "-" + std::to_string(channels) + "-" + peak + ".wav");
    if (!std::filesystem::exists(path)) {
        run("sox -q -n -r 48000 -c " + std::to_string(channels) + " -b 16 " + path.string() + " synth 60 sine " +
            std::to_string(hertz) + " vol " + peak);
    }
    return path.string();
}

}  // namespace

std::string toneFile(int hertz) { return toneFile(hertz, 1, "0.4"); }

std::string stereoToneFile(int hertz, double peak) { return toneFile(hertz, 2, std::to_string(peak)); }

Player::Player(const std::string& file)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The argument array needs writable char pointers, which string literals don't give, so local
    // strings hold the text until the spawn returns.
    std::string program = "paplay";
    std::string device = "--device=speakers";
    std::string path = file;
    char* arguments[] = {program.data(), device.data(), path.data(), nullptr};
    if (posix_spawnp(&pid_, "paplay", &actions, nullptr, arguments, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Player::~Player()
{
    // This guard matters: kill with -1 would signal every process the user may signal, and with 0
    // the test's own process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

// Dividing by the squared length makes recordings of different lengths comparable. A sine of peak
// A over whole cycles gives about A²/4, so a tone of peak 0.4 reads about 0.04.
double tonePower(const std::vector<float>& samples, double rate, double hertz)
{
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hertz / rate);
    double previous = 0;
    double beforePrevious = 0;
    for (const float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return samples.empty() ? 0 : power / (double(samples.size()) * double(samples.size()));
}

Recording record(PulseBackend& pulse, std::vector<AudioObjectID> excluded, std::chrono::milliseconds length)
{
    PulseAudioHardware& hardware = pulse.hardware;
    PulseAudioCapture& capture = pulse.capture;
    Recording recording;
    AudioObjectID tap = 0;
    TapDescription description = TapDescription::monoGlobalTapButExcludeProcesses(excluded);
    description.uuid = "6A1F1C52-2B0E-4C3D-9E57-0D3B8F4E7A21";
    recording.status = capture.createProcessTap(description, tap);
    // No tap exists yet, so there is nothing to take down. After this point a failure must not
    // return early: the later steps are skipped by status, and the cleanup at the end still runs.
    if (recording.status != noErr) return recording;
    const AudioObjectPropertyAddress format{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0};
    AudioStreamBasicDescription tapFormat;
    std::uint32_t size = sizeof tapFormat;
    recording.status = hardware.getPropertyData(tap, format, 0, nullptr, size, &tapFormat);
    recording.rate = tapFormat.mSampleRate;
    std::string uid;
    size = kStringSlotSize;
    const AudioObjectPropertyAddress uidAddress{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal, 0};
    hardware.getPropertyData(tap, uidAddress, 0, nullptr, size, &uid);
    // The aggregate device refers to the tap by the UID read back from the hardware, not by its
    // object ID.
    PropertyListDictionary tapEntry = {{"uid", {uid}}, {"drift", {true}}};
    PropertyListDictionary aggregate = {{"name", {std::string("Ostrel test")}},
                                        {"uid", {std::string("org.ostrel.test.aggregate")}},
                                        {"private", {true}},
                                        {"tapautostart", {true}},
                                        {"taps", {PropertyListArray{{tapEntry}}}}};
    AudioObjectID device = 0;
    if (recording.status == noErr) recording.status = capture.createAggregateDevice(aggregate, device);
    SerialQueue queue("org.ostrel.test.capture");
    std::mutex mutex;
    std::atomic<bool> stopped = false;
    std::atomic<std::size_t> lateCycles = 0;
    AudioDeviceIOProcID proc = 0;
    if (recording.status == noErr) {
        recording.status = capture.createIOProcIDWithBlock(
            proc, device, queue,
            [&](const AudioTimeStamp&, const AudioBufferList& input, const AudioTimeStamp&, AudioBufferList&,
                const AudioTimeStamp&) {
                if (stopped) ++lateCycles;
                std::lock_guard lock(mutex);
                // The two flags start true and are only ever cleared, so one bad cycle marks the
                // whole recording. A cycle with the wrong buffer layout adds no samples.
                if (!queue.isCurrent()) recording.everyCycleOnQueue = false;
                if (input.mBuffers.size() != 1 || input.mBuffers[0].mNumberChannels != 1) {
                    recording.monoFloatBuffers = false;
                    return;
                }
                const auto* samples = static_cast<const float*>(input.mBuffers[0].mData);
                recording.samples.insert(recording.samples.end(), samples,
                                         samples + input.mBuffers[0].mDataByteSize / sizeof(float));
            });
    }
    if (recording.status == noErr) {
        const auto started = std::chrono::steady_clock::now();
        recording.status = capture.deviceStart(device, proc);
        std::this_thread::sleep_for(length);
        capture.deviceStop(device, proc);
        recording.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Raised only after deviceStop has returned, so a cycle that finds it set counts as one
        // that came after the stop.
        stopped = true;
        // Anything still to come would run on the queue now.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        queue.sync([] {});
        recording.cyclesAfterStop = lateCycles;
        capture.destroyIOProcID(device, proc);
    }
    // Teardown runs in reverse order of creation, because the aggregate lists the tap. The device
    // is still 0 if an earlier step failed.
    if (device) capture.destroyAggregateDevice(device);
    capture.destroyProcessTap(tap);
    return recording;
}

bool plays(pid_t pid)
{
    // The quotes around the number are part of the fixed-string pattern, so PID 12 doesn't match a
    // stream of process 123 or 312.
    return run("pactl list sink-inputs | grep -qF 'application.process.id = \"" + std::to_string(pid) + "\"'").ok;
}

AudioObjectID processObject(AudioHardware& hardware, pid_t pid)
{
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslatePIDToProcessObject,
                                             kAudioObjectPropertyScopeGlobal, 0};
    const std::int32_t processID = pid;
    AudioObjectID object = 0;
    std::uint32_t size = sizeof object;
    if (hardware.getPropertyData(kAudioObjectSystemObject, address, sizeof processID, &processID, size, &object) !=
        noErr) {
        return 0;
    }
    return object;
}

}  // namespace ostrel::testing::pulse
