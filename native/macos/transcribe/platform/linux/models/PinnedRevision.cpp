/*
 * Asks the hub for the commit behind main and picks the files to install from its listing. The
 * hub's names are only compared with the two fixed tables and never used as paths themselves, so
 * an answer cannot place a file elsewhere. Any doubt about the answer ends in none, before a model
 * file is fetched.
 */
#include "platform/linux/models/PinnedRevision.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace ostrel::platform::models {
namespace {

constexpr std::array<std::string_view, 4> requiredFiles{"config.json", "generation_config.json", "vocab.json",
                                                        "model.safetensors"};
constexpr std::array<std::string_view, 7> optionalFiles{
    "added_tokens.json",       "merges.txt", "normalizer.json",         "preprocessor_config.json",
    "special_tokens_map.json", "tokenizer.json", "tokenizer_config.json",
};
// The API's answer for a model is some kilobytes; four megabytes is not an answer.
constexpr std::size_t documentLimit = 4 << 20;

}  // namespace

bool isLowerHex(const std::string& text, std::size_t length)
{
    // The character is taken as unsigned because isdigit is undefined for negative values.
    // Uppercase digits do not pass.
    return text.size() == length && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isdigit(c) || (c >= 'a' && c <= 'f');
           });
}

std::optional<PinnedRevision> pinRevision(const HubConnection& hub, const std::string& endpoint,
                                          const std::string& repository)
{
    const std::optional<std::string> answer =
        hub.document(endpoint + "/api/models/" + repository + "/revision/main", documentLimit);
    if (!answer) return std::nullopt;
    // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
    // is_object test below. On a const document, [] needs a key that exists, hence contains before
    // each access.
    const nlohmann::json document = nlohmann::json::parse(*answer, nullptr, false);
    if (!document.is_object() || !document.contains("sha") || !document["sha"].is_string()) return std::nullopt;
    PinnedRevision revision{document["sha"].get<std::string>(), {}};
    if (!isLowerHex(revision.commit, 40)) return std::nullopt;
    // Stays empty when the answer has no usable list, and the first required file then fails the
    // lookup.
    std::vector<std::string> listed;
    if (document.contains("siblings") && document["siblings"].is_array()) {
        for (const nlohmann::json& sibling : document["siblings"]) {
            if (sibling.is_object() && sibling.contains("rfilename") && sibling["rfilename"].is_string()) {
                listed.push_back(sibling["rfilename"].get<std::string>());
            }
        }
    }
    const auto isListed = [&](std::string_view name) {
        return std::find(listed.begin(), listed.end(), name) != listed.end();
    };
    for (std::string_view name : requiredFiles) {
        if (!isListed(name)) return std::nullopt;
        revision.files.emplace_back(name);
    }
    for (std::string_view name : optionalFiles) {
        if (isListed(name)) revision.files.emplace_back(name);
    }
    return revision;
}

}  // namespace ostrel::platform::models
