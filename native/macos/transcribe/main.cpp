// The production executable: the Linux backends wired into one Platform.

#include <string>
#include <vector>

#include "OstrelTranscribe.hpp"
#include "platform/CapturePermissionService.hpp"
#include "platform/ffmpeg/FfmpegAudioFiles.hpp"
#include "platform/linux/pulse/PulseAudioHardware.hpp"
#include "platform/linux/sandbox/TranscriberSandbox.hpp"
#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"
#include "platform/linux/system/LinuxSystemServices.hpp"

int main(int argc, char** argv)
{
    using namespace ostrel;
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    // Static so that they outlive every thread of the run; the process ends with _exit.
    static platform::LinuxSystemServices system;
#if OSTREL_SANDBOXED
    // The transcriber's copy confines itself before any other service starts a thread or it reads input.
    sandbox::confineTranscriberOrFail(system, platform::PocketsphinxSpeechRecognition::defaultModelRoot);
#endif
    static platform::FfmpegAudioFiles audioFiles;
    static platform::PocketsphinxSpeechRecognition speech;
    static platform::PulseAudioHardware audioHardware;

    const Platform platform{system, speech, audioFiles, audioHardware, audioHardware, platform::kTCCLibraryPath};
    OstrelTranscribe::main(platform, arguments);
}
