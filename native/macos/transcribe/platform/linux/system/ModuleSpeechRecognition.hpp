#pragma once

// pocketsphinx from a module loaded on first use. Its sphinxbase links the system's BLAS, which
// on Debian is OpenBLAS: linked into the program it would load with every run, whichever job it
// does, and from OpenBLAS 0.3.28 on hang the run before main under an address-space cap too tight
// for the buffer it maps as it loads (see BlasLoading.hpp). When the module cannot be loaded (not
// installed, or no room for it) the engine is not available in this run: isAvailable() answers
// false, and the jobs ask that before anything else.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SpeechRecognition.hpp"

namespace ostrel::platform {

class ModuleSpeechRecognition final : public SpeechRecognition {
public:
    // The module's path relative to the running executable's folder (see ExecutableFolder.hpp);
    // the engine's per-user models are under home.
    ModuleSpeechRecognition(std::filesystem::path pathFromExecutable, std::string home);

    // Loads the module now, for a process that is about to lose the right to read it. Only the
    // first load (or first use) tries; false when the engine is not available.
    bool load();
    // Every folder a model may be read from, for a sandbox to leave readable; loads the module.
    std::vector<std::string> modelFolders();

    bool isAvailable() override;
    std::optional<Locale> supportedLocale(const Locale& equivalentTo) override;
    std::vector<Locale> installedLocales() override;
    AssetInstallationAnswer assetInstallationRequest(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(
        const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith) override;
    std::shared_ptr<SpeechTranscriber> makeTranscriber(const TranscriberSettings& settings) override;
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules) override;

private:
    SpeechRecognition* loaded();

    const std::filesystem::path pathFromExecutable_;
    const std::string home_;
    std::once_flag loading_;
    // The module is never unloaded: this object's code and the objects it hands out live in it.
    std::unique_ptr<SpeechRecognition> speech_;
    std::vector<std::string> modelFolders_;
};

}  // namespace ostrel::platform
