#pragma once

// Where a chosen model comes from: a repository on the hub (a short name is one of openai's), or
// a folder of the user's that already holds the files. A choice that is neither names nothing.

#include <optional>
#include <string>

#include "platform/linux/models/SpeechSettings.hpp"

namespace ostrel::platform::models {

struct ModelSource {
    std::string repository;  // "openai/whisper-base"; empty for a folder of the user's
    std::string folder;      // that folder, absolute; empty for a repository

    // The folder a repository's model is installed under in a models folder: "openai--whisper-base",
    // the hub's own way of flattening a repository into one name, and never a locale's.
    std::string installedName() const;
};

std::optional<ModelSource> modelSourceOf(const ModelChoice& choice);

}  // namespace ostrel::platform::models
