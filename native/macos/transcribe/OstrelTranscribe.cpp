#include "OstrelTranscribe.hpp"

#include "arguments/Arguments.hpp"
#include "devices/AudioDevices.hpp"
#include "output/JsonLine.hpp"
#include "runtime/Watchdog.hpp"
#include "systemaudio/SystemAudio.hpp"
#include "transcription/FileTranscription.hpp"
#include "transcription/LiveTranscription.hpp"
#include "transcription/Transcription.hpp"

namespace ostrel::OstrelTranscribe {

namespace {

// Recording and device work run until told to stop, live transcription until its input ends;
// only what finishes by itself gets a limit unless one was asked for.
double timeLimit(const Arguments& arguments)
{
    switch (arguments.mode) {
    case Arguments::Mode::systemaudio:
    case Arguments::Mode::devices: return 0.0;
    default:
        if (arguments.wantsStream) return arguments.timeoutWasGiven ? arguments.timeout : 0.0;
        return arguments.timeout;
    }
}

[[noreturn]] void runSystemAudio(const Platform& platform, const Arguments& arguments)
{
    if (arguments.wantsCheck) SystemAudio::check(platform);
    if (arguments.wantsRequest) SystemAudio::request(platform);
    if (arguments.outPath && !arguments.outPath->empty())
        SystemAudio::capture(platform, *arguments.outPath, arguments.excludePid);
    fail(Failure::badUsage, "systemaudio needs --check, --request or --out <path.m4a>.");
}

[[noreturn]] void runTranscription(const Platform& platform, const Arguments& arguments)
{
    if (!platform.system.hasOnDeviceTranscription())
        fail(Failure::unsupportedOS, "This Mac is running a version of macOS without on-device transcription.");
    const std::vector<std::string> wanted =
        arguments.locales.empty() ? std::vector<std::string>{"en-US"} : arguments.locales;
    switch (arguments.mode) {
    case Arguments::Mode::probe: Transcription::probe(platform, wanted);
    case Arguments::Mode::prepare: Transcription::prepare(platform, wanted);
    default:
        if (arguments.wantsStream) Transcription::stream(platform, wanted);
        if (arguments.path && !arguments.path->empty())
            Transcription::transcribe(platform, *arguments.path, wanted, arguments.wantsSegments);
        fail(Failure::badUsage, "No audio file given.");
    }
}

}  // namespace

void main(const Platform& platform, const std::vector<std::string>& arguments)
{
    const Arguments parsed = Arguments::parse(arguments);
    // Armed before the system check so that the limit covers everything the run does. A run
    // without the limit it was given could go on for ever: it does not start.
    if (!startWatchdog(timeLimit(parsed))) fail(Failure::failed, "The time limit could not be set.");
    switch (parsed.mode) {
    case Arguments::Mode::systemaudio: runSystemAudio(platform, parsed);
    case Arguments::Mode::devices: AudioDevices::run(platform, parsed);
    default: runTranscription(platform, parsed);
    }
}

}  // namespace ostrel::OstrelTranscribe
