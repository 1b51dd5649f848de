/*
 * Gives the audio tests a sound server to work with: virtual devices, tones to play into them, and
 * ways to measure what was recorded. Work on the server goes through command-line tools that are
 * run to completion, except playback, which Player leaves running beside the test. A TestDevice
 * and a Player each own something outside the process, a server module or a child, and give it up
 * in their destructors. A typical path is toneFile to Player to a device, then decode, tail and
 * tonePower on the recording.
 */
#include "PulseFixtures.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <sstream>

#include "support/ScratchFolder.hpp"
#include "support/Text.hpp"

// posix_spawn takes the environment explicitly; passing this one lets the player see the same
// variables as the test, XDG_RUNTIME_DIR among them.
extern char** environ;

namespace ostrel::testing::e2e {

namespace {

// Tries the PATH folders in order and takes the first executable match. Player depends on this
// because posix_spawn, unlike posix_spawnp, does no search. If nothing matches, the bare name is
// returned.
std::string onPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

// Module arguments are split by the server's own parser: a double-quoted value takes backslash escapes.
std::string quotedArgument(const std::string& value)
{
    // For example, a"b\c becomes "a\"b\\c", outer quotes included.
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

JobOutcome program(const std::vector<std::string>& arguments, const JobOptions& options)
{
    return runProgram(OSTREL_EXECUTABLE, arguments, options);
}

JobOutcome tool(const std::string& name, const std::vector<std::string>& arguments)
{
    return runProgram(onPath(name), arguments);
}

bool pactl(const std::vector<std::string>& arguments) { return tool("pactl", arguments).exitStatus == 0; }

// Parsing with exceptions off turns bad output into a discarded value, which is not an array.
// Callers can therefore loop over the result even when pactl fails.
nlohmann::json pactlList(const std::string& what)
{
    const JobOutcome listed = tool("pactl", {"-f", "json", "list", what});
    nlohmann::json parsed = nlohmann::json::parse(listed.standardOutput, nullptr, false);
    if (listed.exitStatus != 0 || !parsed.is_array()) return nlohmann::json::array();
    return parsed;
}

std::string defaultSink() { return trimmed(tool("pactl", {"get-default-sink"}).standardOutput); }

std::string defaultSource() { return trimmed(tool("pactl", {"get-default-source"}).standardOutput); }

bool serverIsUp() { return std::getenv("XDG_RUNTIME_DIR") && pactl({"info"}); }

// The process id keeps test programs running side by side apart, and the counter keeps names
// within one apart, as in ostrel-e2e-sink-4242-1.
std::string uniqueName(const std::string& stem)
{
    static std::atomic<int> counter{0};
    return "ostrel-e2e-" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

TestDevice::TestDevice(Kind kind, const std::string& description)
    : kind_(kind), name_(uniqueName(kind == Kind::sink ? "sink" : "source")), description_(description)
{
    // A single-quoted property value is taken literally, so only the module argument needs escaping.
    const std::string properties = "sink_properties=" + quotedArgument("device.description='" + description + "'");
    JobOutcome loaded =
        kind == Kind::sink
            ? tool("pactl", {"load-module", "module-null-sink", "sink_name=" + name_, properties})
            : tool("pactl", {"load-module", "module-null-source", "source_name=" + name_,
                             "description=" + quotedArgument(description)});
    // PipeWire's Pulse server has no null source; its null sink makes one when told it is a source.
    if (loaded.exitStatus != 0 && kind == Kind::source) {
        loaded = tool("pactl", {"load-module", "module-null-sink", "sink_name=" + name_,
                                "media.class=Audio/Source/Virtual", properties});
    }
    // A failed load ends construction without an exception; info() then finds no device of this
    // name and returns null.
    if (loaded.exitStatus != 0) return;
    // pactl prints the index of the module it loaded, which is what unloading asks for.
    module_ = std::stoi(loaded.standardOutput);
    // PipeWire 1.4 acknowledges volume and mute changes of a node that has never run and makes
    // them only once it does; a moment of audio through the device makes it one that has.
    if (kind == Kind::sink) {
        tool("pacat", {"--playback", "--device=" + name_, "--raw", "/dev/null"});
    } else {
        // The shell receives the device name as $0, so it needs no quoting inside the script.
        // parec would record forever; once head has its 4096 bytes and exits, the broken pipe ends
        // it.
        tool("sh", {"-c", "parec --device=\"$0\" | head -c 4096 >/dev/null", name_});
    }
}

TestDevice::~TestDevice() { unload(); }

// Can be called early to make a device vanish in mid-test. Resetting module_ makes the
// destructor's later call do nothing.
void TestDevice::unload()
{
    if (module_ < 0) return;
    pactl({"unload-module", std::to_string(module_)});
    module_ = -1;
}

// Asks the server afresh on each call, so volume and mute are current. Null means the device is
// not listed.
nlohmann::json TestDevice::info() const
{
    for (const auto& device : pactlList(kind_ == Kind::sink ? "sinks" : "sources"))
        if (device.value("name", "") == name_) return device;
    return nullptr;
}

std::string toneFile(int hertz)
{
    static std::mutex mutex;
    static ScratchFolder folder;
    static std::map<int, std::string> made;
    // Held while sox runs, so a second caller wanting the same tone waits for the finished file.
    std::lock_guard lock(mutex);
    if (const auto found = made.find(hertz); found != made.end()) return found->second;
    const std::string path = (folder.path() / ("tone-" + std::to_string(hertz) + ".wav")).string();
    // At the null sinks' own rate, so that playing it never makes the server resample or switch.
    tool("sox", {"-q", "-n", "-r", "44100", "-c", "1", "-b", "16", path, "synth", "30", "sine", std::to_string(hertz),
                 "vol", "0.5"});
    return made[hertz] = path;
}

Player::Player(const std::string& file, const std::string& sink)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The player gets none of the test's own streams, so its messages cannot mix with the test
    // output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = onPath("paplay");
    std::string device = "--device=" + sink;
    std::string path = file;
    // posix_spawn wants writable char pointers, hence the local string copies, which outlive the
    // call.
    char* arguments[] = {program.data(), device.data(), path.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, arguments, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Player::~Player()
{
    // The guard matters: kill with a pid of -1 would signal every process this user may signal,
    // and with 0 the test's own process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaps the child, which would otherwise stay a zombie until the test program ends.
    waitpid(pid_, nullptr, 0);
}

// A started process is not yet audible; this turns true once the server lists a stream carrying
// the player's process id.
bool Player::playing() const
{
    for (const auto& input : pactlList("sink-inputs"))
        if (input["properties"].value("application.process.id", "") == std::to_string(pid_)) return true;
    return false;
}

// Raw samples carry no rate, so ffprobe supplies it and ffmpeg the samples, mixed down to one
// channel. If either tool fails, the result is returned without ok being set.
Decoded decode(const std::filesystem::path& file)
{
    Decoded decoded;
    const JobOutcome probed = tool("ffprobe", {"-v", "quiet", "-select_streams", "a:0", "-show_entries",
                                               "stream=sample_rate", "-of", "csv=p=0", file.string()});
    const JobOutcome pcm = tool("ffmpeg", {"-v", "quiet", "-i", file.string(), "-f", "f32le", "-ac", "1", "-"});
    if (probed.exitStatus != 0 || pcm.exitStatus != 0) return decoded;
    decoded.rate = std::atof(probed.standardOutput.c_str());
    // Integer division drops an incomplete sample at the end: 4098 bytes give 1024 floats.
    decoded.samples.resize(pcm.standardOutput.size() / sizeof(float));
    std::memcpy(decoded.samples.data(), pcm.standardOutput.data(), decoded.samples.size() * sizeof(float));
    decoded.ok = decoded.rate > 0;
    return decoded;
}

// The Goertzel algorithm: the power at one frequency without a full Fourier transform. Dividing by
// the squared length makes recordings of different lengths comparable. A steady sine of amplitude
// 0.5 gives about 0.5² / 16 = 0.0156, the window having halved its amplitude.
double tonePower(const std::vector<float>& samples, double rate, double hertz)
{
    // A single sample would make last zero, and the window divides by it.
    if (samples.size() < 2) return 0;
    const double step = 2 * std::numbers::pi * hertz / rate;
    const double coefficient = 2 * std::cos(step);
    const double last = double(samples.size() - 1);
    double previous = 0, beforePrevious = 0;
    for (std::size_t at = 0; at < samples.size(); ++at) {
        // The window keeps a strong tone elsewhere from leaking into this frequency.
        const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(at) / last);
        const double current = window * samples[at] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return power / (double(samples.size()) * double(samples.size()));
}

// Takes the given seconds that end skip seconds before the end. With 5000 samples at rate 1000,
// seconds 2 and skip 1, end falls at 4000 and the result is samples 2000 to 3999.
std::vector<float> tail(const std::vector<float>& samples, double rate, double seconds, double skip)
{
    const auto skipped = std::min(samples.size(), static_cast<std::size_t>(skip * rate));
    const auto end = samples.end() - static_cast<std::ptrdiff_t>(skipped);
    // Limited to what lies before end, so a short recording yields fewer samples, or none, instead
    // of reaching before its start.
    const auto wanted = std::min(static_cast<std::size_t>(end - samples.begin()), static_cast<std::size_t>(seconds * rate));
    return {end - static_cast<std::ptrdiff_t>(wanted), end};
}

std::vector<std::string> linesWith(const JobOutcome& outcome, const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& line : outcome.lines())
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

}  // namespace ostrel::testing::e2e
