/*
 * Reads the user's speech settings line by line over built-in defaults. A line changes something
 * only when its key is known and its value is valid, so a bad line leaves what stood before it,
 * and of several good ones for a key the last wins.
 */
#include "platform/linux/models/SpeechSettings.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/linux/models/ModelSource.hpp"

namespace ostrel::platform::models {
namespace {

std::string trimmed(const std::string& text)
{
    // The carriage return is included because getline takes off only the newline of a file with
    // Windows line ends.
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string configFolder(const std::string& homeDirectory)
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return config;
    if (homeDirectory.empty() || homeDirectory.front() != '/') return "";
    return homeDirectory + "/.config";
}

std::optional<ModelChoice> modelChoice(const std::string& value)
{
    // Accepted only if it leads to a source: "small" and "owner/name" do, "huge" does not. The
    // name is kept as the user wrote it.
    ModelChoice choice{value};
    if (!modelSourceOf(choice)) return std::nullopt;
    return choice;
}

}  // namespace

SpeechSettings readSpeechSettings(const std::string& homeDirectory)
{
    SpeechSettings settings;
    const std::string folder = configFolder(homeDirectory);
    if (folder.empty()) return settings;
    std::ifstream file(folder + "/ostrel-transcribe/speech.conf");
    // Held apart until the loop ends, so the order of the model and live-model lines does not
    // matter.
    std::optional<ModelChoice> liveModel;
    std::string line;
    while (std::getline(file, line)) {
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#') continue;
        // Split at the first equals sign, so "model = /srv/a=b" keeps "/srv/a=b" as its value.
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        if (key == "engine") {
            if (value == "whisper") settings.engine = SpeechEngine::whisper;
            if (value == "pocketsphinx") settings.engine = SpeechEngine::pocketsphinx;
        } else if (key == "model") {
            if (const auto choice = modelChoice(value)) settings.fileModel = *choice;
        } else if (key == "live-model") {
            if (const auto choice = modelChoice(value)) liveModel = *choice;
        }
    }
    settings.liveModel = liveModel ? *liveModel : settings.fileModel;
    return settings;
}

}  // namespace ostrel::platform::models
