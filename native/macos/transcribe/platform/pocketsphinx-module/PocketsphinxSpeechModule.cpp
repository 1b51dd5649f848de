// pocketsphinx as a module of its own: its sphinxbase links the system's BLAS, so a run that does
// not recognise speech with it loads neither.

#include <exception>
#include <memory>

#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"
#include "platform/pocketsphinx-module/SpeechModule.hpp"

extern "C" __attribute__((visibility("default"))) ostrel::platform::SpeechRecognition* ostrelMakePocketsphinxSpeech(
    const char* home, std::vector<std::string>* modelFolders) noexcept
{
    using ostrel::platform::PocketsphinxSpeechRecognition;
    try {
        auto speech = std::make_unique<PocketsphinxSpeechRecognition>(
            PocketsphinxSpeechRecognition::defaultModelRoot, 0, PocketsphinxSpeechRecognition::userModelsFolder(home));
        *modelFolders = speech->modelFolders();
        return speech.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}
