// The production executable: the Linux backends wired into one Platform.

#include <new>
#include <string>
#include <vector>

#include "OstrelTranscribe.hpp"
#include "platform/CapturePermissionService.hpp"
#if OSTREL_SANDBOXED
#include "platform/linux/sandbox/NoAudioHardware.hpp"
#include "platform/linux/sandbox/TranscriberSandbox.hpp"
#else
#include "platform/linux/pulse/PulseAudioCapture.hpp"
#include "platform/linux/pulse/PulseAudioHardware.hpp"
#include "platform/linux/pulse/PulseSession.hpp"
#endif
#include "platform/linux/models/SpeechSettings.hpp"
#include "platform/linux/models/WhisperModelStore.hpp"
#include "platform/linux/speech/UsableProcessors.hpp"
#include "platform/linux/system/LinuxSystemServices.hpp"
#include "platform/linux/system/ModuleAudioFiles.hpp"
#include "platform/linux/system/ModuleSpeechRecognition.hpp"
#include "platform/linux/whisper/WhisperNetwork.hpp"
#include "platform/linux/whisper/WhisperSpeechRecognition.hpp"
#include "runtime/ProcessStart.hpp"

namespace {

// Runs before the constructors of every shared library: those run before main, and a library
// may open files or write to standard error there.
void prepareBeforeLibraries(int, char**, char**)
{
    ostrel::prepareProcess();
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const prepareFirst)(int, char**, char**) = prepareBeforeLibraries;

}  // namespace

int main(int argc, char** argv)
{
    using namespace ostrel;
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    // Static so that they outlive every thread of the run; the process ends with _exit.
    static platform::LinuxSystemServices system;
    // FFmpeg is loaded with the first audio file a job opens, so the other jobs start without it.
    static platform::ModuleAudioFiles audioFiles(OSTREL_AUDIOFILES_MODULE);
    // The engines are made before any confinement: they count the CPUs and the memory left from
    // files the sandbox hides, read the user's settings, and name the model folders the sandbox
    // must leave readable. The settings choose the engine; neither stands in for the other.
    const platform::models::SpeechSettings settings = platform::models::readSpeechSettings(system.homeDirectory());
    platform::SpeechRecognition* speech = nullptr;
    std::vector<std::string> modelFolders;
    if (settings.engine == platform::models::SpeechEngine::pocketsphinx) {
        static platform::ModuleSpeechRecognition pocketsphinx(OSTREL_POCKETSPHINX_MODULE, system.homeDirectory());
        speech = &pocketsphinx;
#if OSTREL_SANDBOXED
        // Loaded here, while the copy may still read the module.
        modelFolders = pocketsphinx.modelFolders();
#endif
    } else {
#if OSTREL_SANDBOXED
        // The sandboxed copy reads models but never fetches one.
        constexpr bool mayDownload = false;
#else
        constexpr bool mayDownload = true;
#endif
        static platform::whisper::WhisperSpeechRecognition whisper(
            settings, platform::models::WhisperModelStore::defaultFolders(system.homeDirectory()), mayDownload,
            platform::usableProcessorCount());
        speech = &whisper;
        modelFolders = whisper.modelFolders();
    }
#if OSTREL_SANDBOXED
    // Once confined the copy may no longer read the modules, so it loads them first. Without room
    // for the matrix library (an address-space limit) the engine's open() tries again and reports it.
    audioFiles.load();
    if (settings.engine != platform::models::SpeechEngine::pocketsphinx) {
        try {
            platform::whisper::WhisperNetwork::loadMatrixLibrary();
        } catch (const std::bad_alloc&) {
        }
    }
    // The transcriber's copy confines itself before any other service starts a thread or it reads input.
    sandbox::confineTranscriberOrFail(system, modelFolders);
#endif
#if OSTREL_SANDBOXED
    static sandbox::NoAudioHardware audioHardware;
    auto& audioCapture = audioHardware;
#else
    // The server is reached on the first call of either contract.
    static platform::pulse::PulseSession pulse;
    static platform::PulseAudioCapture audioCapture(pulse);
    static platform::PulseAudioHardware audioHardware(pulse, audioCapture);
#endif

    const Platform platform{system, *speech, audioFiles, audioHardware, audioCapture, platform::kTCCLibraryPath};
    OstrelTranscribe::main(platform, arguments);
}
