#pragma once

// Helpers for tests that run against the private Pulse server of scripts/with-test-pulse.sh:
// pactl, players of test tones, recording through the backend, and a tone detector.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/pulse/PulseAudioCapture.hpp"
#include "platform/linux/pulse/PulseAudioHardware.hpp"
#include "platform/linux/pulse/PulseSession.hpp"
#include "support/WaitUntil.hpp"

namespace ostrel::testing::pulse {

// Standard output and error of a shell command, and whether it exited with 0.
struct CommandResult {
    bool ok = false;
    std::string output;
};
CommandResult run(const std::string& command);

// True when the test server answers; tests fail (not skip) otherwise.
bool serverIsUp();

// A wave file with a sine tone of the frequency, made once per run: mono at peak 0.4, or stereo
// (the same in both channels) at the given peak.
std::string toneFile(int hertz);
std::string stereoToneFile(int hertz, double peak);

// A paplay process playing a file; killed and reaped on destruction.
class Player {
public:
    explicit Player(const std::string& file);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Relative power of one frequency in the samples (Goertzel), normalised by the length.
double tonePower(const std::vector<float>& samples, double rate, double hertz);

// The Pulse backend wired as the program wires it: both contracts on one session.
struct PulseBackend {
    platform::pulse::PulseSession session;
    platform::PulseAudioCapture capture{session};
    platform::PulseAudioHardware hardware{session, capture};
};

struct Recording {
    platform::OSStatus status = -1;
    double rate = 0;
    std::vector<float> samples;
    bool everyCycleOnQueue = true;
    bool monoFloatBuffers = true;
    std::size_t cyclesAfterStop = 0;
    double seconds = 0;
};

// Records through a tap, its aggregate device and an I/O proc for about the given time.
Recording record(PulseBackend& pulse, std::vector<platform::AudioObjectID> excluded,
                 std::chrono::milliseconds length);

// True once the server lists a playback stream of the process.
bool plays(pid_t pid);

// The process object the hardware gives a PID, or 0.
platform::AudioObjectID processObject(platform::AudioHardware& hardware, pid_t pid);

}  // namespace ostrel::testing::pulse
