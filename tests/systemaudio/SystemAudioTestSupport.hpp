#pragma once

// What the system-audio tests share besides the common helpers: the scripted permission library and a
// simulated platform whose files are real (FFmpeg) behind a fault-injecting wrapper.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.hpp"
#include "platform/ffmpeg/FfmpegAudioFiles.hpp"
#include "platform/sim/SimAudioCapture.hpp"
#include "platform/sim/SimAudioHardware.hpp"
#include "platform/sim/SimFaultyAudioFiles.hpp"
#include "platform/sim/SimSpeechRecognition.hpp"
#include "platform/sim/SimSystemServices.hpp"
#include "support/Files.hpp"
#include "support/ScratchFolder.hpp"

namespace ostrel::testing {

// The scripted privacy-permission library. The job loads it by path, and so does this class:
// both get the same loaded copy, so that a configuration made before a fork holds in the child.
class PermissionFixture {
public:
    static constexpr const char* path = OSTREL_PERMISSION_FIXTURE;
    static constexpr const char* preflightOnlyPath = OSTREL_PERMISSION_FIXTURE_PREFLIGHT_ONLY;

    // Preflight answers in call order (the last repeats); the request grants (1), refuses (0)
    // or never answers (-1), after delayMilliseconds (when negative, once released); every call
    // is logged to the log file.
    static void configure(const char* library, std::vector<std::int32_t> preflight, int request,
                          int delayMilliseconds, const std::string& log)
    {
        using Configure = void (*)(const std::int32_t*, int, int, int, const char*);
        auto configure = reinterpret_cast<Configure>(::dlsym(::dlopen(library, RTLD_NOW), "ostrelPermissionFixtureConfigure"));
        configure(preflight.data(), int(preflight.size()), request, delayMilliseconds, log.c_str());
    }

    static void release()
    {
        using Release = void (*)();
        reinterpret_cast<Release>(::dlsym(::dlopen(path, RTLD_NOW), "ostrelPermissionFixtureRelease"))();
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
