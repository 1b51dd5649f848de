/*
 * Forwards the speech recognition interface to an engine that lives in a shared library beside the
 * executable. Every method goes through loaded(), which makes a single attempt to open the library
 * and build the engine, and leaves speech_ null if any step of it fails. The factory found in the
 * library also receives the address of modelFolders_ to fill.
 */
#include "platform/linux/system/ModuleSpeechRecognition.hpp"

#include <dlfcn.h>

#include <new>
#include <optional>
#include <utility>

#include "platform/linux/system/BlasLoading.hpp"
#include "platform/linux/system/ExecutableFolder.hpp"
#include "platform/pocketsphinx-module/SpeechModule.hpp"

namespace ostrel::platform {

ModuleSpeechRecognition::ModuleSpeechRecognition(std::filesystem::path pathFromExecutable, std::string home)
    : pathFromExecutable_(std::move(pathFromExecutable)), home_(std::move(home))
{
}

bool ModuleSpeechRecognition::load() { return loaded() != nullptr; }

std::vector<std::string> ModuleSpeechRecognition::modelFolders()
{
    // The answer is not needed: if the module did not open, no factory was handed modelFolders_,
    // and the list is still empty.
    load();
    return modelFolders_;
}

SpeechRecognition* ModuleSpeechRecognition::loaded()
{
    // Callers on other threads wait here until the first has finished, so speech_ can be read
    // below without a lock. Each early return counts as done, which makes a failure final.
    std::call_once(loading_, [this] {
        const std::optional<std::filesystem::path> path = besideExecutable(pathFromExecutable_);
        if (!path) return;
        void* module = nullptr;
        try {
            module = openLibraryWithBlas(path->c_str());
        } catch (const std::bad_alloc&) {
            // Were the exception to leave the lambda, the flag would stay unset and the next call
            // would try again.
            return;
        }
        if (module == nullptr) return;
        const auto make = reinterpret_cast<MakePocketsphinxSpeech>(dlsym(module, kMakePocketsphinxSpeechSymbol));
        if (make != nullptr) speech_.reset(make(home_.c_str(), &modelFolders_));
        // Covers both a missing symbol and a factory that returned null. With an engine in hand
        // the library is left open.
        if (speech_ == nullptr) dlclose(module);
    });
    return speech_.get();
}

bool ModuleSpeechRecognition::isAvailable()
{
    SpeechRecognition* speech = loaded();
    return speech != nullptr && speech->isAvailable();
}

// The rest is asked only once isAvailable() said yes, so the module is loaded.

std::optional<Locale> ModuleSpeechRecognition::supportedLocale(const Locale& equivalentTo)
{
    return loaded()->supportedLocale(equivalentTo);
}

std::vector<Locale> ModuleSpeechRecognition::installedLocales() { return loaded()->installedLocales(); }

AssetInstallationAnswer ModuleSpeechRecognition::assetInstallationRequest(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting)
{
    return loaded()->assetInstallationRequest(supporting);
}

std::optional<AudioFormat> ModuleSpeechRecognition::bestAvailableAudioFormat(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith)
{
    return loaded()->bestAvailableAudioFormat(compatibleWith);
}

std::shared_ptr<SpeechTranscriber> ModuleSpeechRecognition::makeTranscriber(const TranscriberSettings& settings)
{
    return loaded()->makeTranscriber(settings);
}

std::unique_ptr<SpeechAnalyzer> ModuleSpeechRecognition::makeAnalyzer(
    std::vector<std::shared_ptr<SpeechTranscriber>> modules)
{
    return loaded()->makeAnalyzer(std::move(modules));
}

}  // namespace ostrel::platform
