#pragma once

// What the end-to-end tests of the audio jobs need around the private Pulse server of
// scripts/with-test-pulse.sh: the program and the tools a user has (pactl, paplay, sox, ffmpeg),
// sinks and sources of a test's own, tone players and a tone detector.
//
// Other suites run in parallel against the same server, so a test changes only what it loaded
// itself and picks out its own devices from what the program prints.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ProgramRunner.hpp"

namespace ostrel::testing::e2e {

// Runs the built program.
JobOutcome program(const std::vector<std::string>& arguments, const JobOptions& options = {});

// Runs a tool found on PATH, with nothing on its standard input.
JobOutcome tool(const std::string& name, const std::vector<std::string>& arguments);

// pactl with the arguments; true when it exited with 0.
bool pactl(const std::vector<std::string>& arguments);

// `pactl -f json list <what>`, parsed; an empty array when pactl fails.
nlohmann::json pactlList(const std::string& what);

// The server's default sink or source name, from `pactl get-default-sink` / `get-default-source`.
std::string defaultSink();
std::string defaultSource();

// True when the test server answers; tests fail (not skip) otherwise.
bool serverIsUp();

// A name no other test process uses.
std::string uniqueName(const std::string& stem);

// A null sink or null source of the test's own, unloaded on destruction.
class TestDevice {
public:
    enum class Kind { sink, source };
    // The description may hold anything but an apostrophe.
    TestDevice(Kind kind, const std::string& description);
    ~TestDevice();
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    bool loaded() const { return module_ >= 0; }
    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    // Unloads now (the destructor then does nothing).
    void unload();
    // The device's object as pactl lists it, or null.
    nlohmann::json info() const;

private:
    Kind kind_;
    std::string name_;
    std::string description_;
    int module_ = -1;
};

// A 30-second mono WAV of a sine at the frequency, made with sox once per test process.
std::string toneFile(int hertz);

// A paplay process playing a file to a sink; killed and reaped on destruction.
class Player {
public:
    Player(const std::string& file, const std::string& sink);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    pid_t pid() const { return pid_; }
    // True once the server lists a sink input of this process.
    bool playing() const;

private:
    pid_t pid_ = -1;
};

// The file decoded by ffmpeg to mono float samples at its own rate.
struct Decoded {
    bool ok = false;
    double rate = 0;
    std::vector<float> samples;
    double seconds() const { return rate > 0 ? double(samples.size()) / rate : 0; }
};
Decoded decode(const std::filesystem::path& file);

// Power of one frequency in the samples (Hann-windowed Goertzel), normalised by the length.
double tonePower(const std::vector<float>& samples, double rate, double hertz);

// The last `seconds` of the samples, leaving out the final `skip` seconds.
std::vector<float> tail(const std::vector<float>& samples, double rate, double seconds, double skip = 0);

// The lines of the output that mention the text.
std::vector<std::string> linesWith(const JobOutcome& outcome, const std::string& text);

}  // namespace ostrel::testing::e2e
