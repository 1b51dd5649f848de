#pragma once

// Where Whisper models live and how one gets there. Installed models sit in the user folder
// ($XDG_DATA_HOME/ostrel-transcribe/models, default ~/.local/share/...) or a system folder a
// package fills (/usr/share/ostrel-transcribe/models), one folder per model with its pinned
// revision beside the files. A model counts as installed only when its folder passes the engine's
// structure check. Installing downloads from the Hugging Face hub (HF_ENDPOINT, HF_HUB_OFFLINE,
// HF_HUB_DOWNLOAD_TIMEOUT, HF_TOKEN, the proxy variables), verifies every file, and renames a
// complete folder into place, so that no kill leaves a half model that counts as installed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SpeechRecognition.hpp"
#include "platform/linux/models/SpeechSettings.hpp"

namespace ostrel::platform::models {

// The engine's cheap structure check of a model folder (WhisperNetwork::looksWhole in production).
using ModelCheck = std::function<bool(const std::string& folder)>;

class WhisperModelStore {
public:
    struct Folders {
        std::string user;    // written by downloads; empty when there is no home
        std::string system;  // read only
    };
    static Folders defaultFolders(const std::string& homeDirectory);

    // mayDownload false: the sandboxed copy, which reads models but never fetches one.
    WhisperModelStore(Folders folders, ModelCheck check, bool mayDownload);

    // The folder of the chosen model when it is installed and passes the check.
    std::optional<std::string> installedFolder(const ModelChoice& choice) const;
    // Every folder a model may be read from, for a sandbox to leave readable.
    std::vector<std::string> readableFolders() const;
    // Installs the chosen model; a request whose downloadAndInstall fails when downloading is
    // impossible (offline, sandboxed, an absolute folder that is not a model).
    std::unique_ptr<AssetInstallationRequest> installRequest(const ModelChoice& choice) const;

private:
    Folders folders_;
    ModelCheck check_;
    bool mayDownload_;
};

}  // namespace ostrel::platform::models
