#include "platform/linux/models/ModelSource.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace ostrel::platform::models {
namespace {

// The sizes openai publishes, which a user may name alone.
constexpr std::array<std::string_view, 11> shortNames{
    "tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en", "large-v2", "large-v3",
    "large-v3-turbo",
};

// The hub's rule for an owner or a model name: letters, digits, '-', '_' and '.', neither starting
// nor ending with '-' or '.', without "--" or "..". It keeps the name one safe path component.
bool isHubName(std::string_view name)
{
    if (name.empty() || name.size() > 96) return false;
    const auto allowed = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; };
    if (!std::all_of(name.begin(), name.end(), allowed)) return false;
    const auto edge = [](char c) { return c == '-' || c == '.'; };
    if (edge(name.front()) || edge(name.back())) return false;
    return name.find("--") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

}  // namespace

std::string ModelSource::installedName() const
{
    std::string name = repository;
    const std::size_t slash = name.find('/');
    if (slash != std::string::npos) name.replace(slash, 1, "--");
    return name;
}

std::optional<ModelSource> modelSourceOf(const ModelChoice& choice)
{
    const std::string& name = choice.name;
    if (!name.empty() && name.front() == '/') return ModelSource{"", name};
    if (std::find(shortNames.begin(), shortNames.end(), name) != shortNames.end()) {
        return ModelSource{"openai/whisper-" + name, ""};
    }
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos) return std::nullopt;
    if (!isHubName(std::string_view(name).substr(0, slash)) || !isHubName(std::string_view(name).substr(slash + 1))) {
        return std::nullopt;
    }
    return ModelSource{name, ""};
}

}  // namespace ostrel::platform::models
