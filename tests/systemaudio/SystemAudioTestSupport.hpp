#pragma once

// What the system-audio tests share: a scratch folder, the scripted permission library and a
// simulated platform whose files are real (FFmpeg) behind a fault-injecting wrapper.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Platform.hpp"
#include "platform/ffmpeg/FfmpegAudioFiles.hpp"
#include "platform/sim/SimAudioCapture.hpp"
#include "platform/sim/SimAudioHardware.hpp"
#include "platform/sim/SimFaultyAudioFiles.hpp"
#include "platform/sim/SimSpeechRecognition.hpp"
#include "platform/sim/SimSystemServices.hpp"

namespace ostrel::testing {

class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-systemaudio.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The file's lines; none when it does not exist.
inline std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream stream(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The scripted privacy-permission library. The job loads it by path, and so does this class:
// both get the same loaded copy, so that a configuration made before a fork holds in the child.
class PermissionFixture {
public:
    static constexpr const char* path = OSTREL_PERMISSION_FIXTURE;
    static constexpr const char* preflightOnlyPath = OSTREL_PERMISSION_FIXTURE_PREFLIGHT_ONLY;

    // Preflight answers in call order (the last repeats); the request grants (1), refuses (0)
    // or never answers (-1), after delayMilliseconds; every call is logged to the log file.
    static void configure(const char* library, std::vector<std::int32_t> preflight, int request,
                          int delayMilliseconds, const std::string& log)
    {
        using Configure = void (*)(const std::int32_t*, int, int, int, const char*);
        auto configure = reinterpret_cast<Configure>(::dlsym(::dlopen(library, RTLD_NOW), "ostrelPermissionFixtureConfigure"));
        configure(preflight.data(), int(preflight.size()), request, delayMilliseconds, log.c_str());
    }

    static int completions()
    {
        using Completions = int (*)();
        return reinterpret_cast<Completions>(::dlsym(::dlopen(path, RTLD_NOW), "ostrelPermissionFixtureCompletions"))();
    }
};

// A platform of simulators, with real audio files behind the fault-injecting wrapper.
struct SimulatedSystemAudio {
    explicit SimulatedSystemAudio(std::string permissionLibrary, platform::SimFileFaults faults = {})
        : files(ffmpeg, faults), permissionLibraryPath(std::move(permissionLibrary))
    {
    }

    Platform platform() { return Platform{system, speech, files, capture, capture, permissionLibraryPath}; }

    platform::SimSystemServices system;
    platform::SimSpeechRecognition speech;
    platform::FfmpegAudioFiles ffmpeg;
    platform::SimFaultyAudioFiles files;
    platform::SimAudioHardware hardware;
    platform::SimAudioCapture capture{hardware};
    std::string permissionLibraryPath;
};

inline const std::string noPermissionLibrary = "/nonexistent/TCC.framework/TCC";

}  // namespace ostrel::testing
