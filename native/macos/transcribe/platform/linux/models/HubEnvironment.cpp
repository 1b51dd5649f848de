/*
 * Builds the settings from defaults and replaces one only when its variable holds a usable value,
 * so a malformed timeout or a relative certificate path leaves the default without an error. An
 * unset variable and an empty one count as the same.
 */
#include "platform/linux/models/HubEnvironment.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace ostrel::platform::models {
namespace {

std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The hub's clients take "1", "ON", "YES" and "TRUE" in any case as true.
bool isTrue(std::string value)
{
    for (char& c : value) c = char(std::toupper(static_cast<unsigned char>(c)));
    value = trimmed(value);
    return value == "1" || value == "ON" || value == "YES" || value == "TRUE";
}

}  // namespace

HubEnvironment HubEnvironment::fromEnvironment()
{
    HubEnvironment environment;
    std::string endpoint = trimmed(variable("HF_ENDPOINT"));
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    if (!endpoint.empty()) environment.endpoint = endpoint;
    environment.offline = isTrue(variable("HF_HUB_OFFLINE"));
    const std::string timeout = trimmed(variable("HF_HUB_DOWNLOAD_TIMEOUT"));
    if (!timeout.empty()) {
        char* end = nullptr;
        const double seconds = std::strtod(timeout.c_str(), &end);
        // The whole text must be a number: "10s" stops at the 's' and is ignored, and NaN fails
        // both comparisons. The upper bound keeps the rounding within a long; "2.5" becomes 3.
        if (end != timeout.c_str() && *end == '\0' && seconds >= 1 && seconds < 1e6) {
            environment.timeoutSeconds = std::lround(seconds);
        }
    }
    environment.token = trimmed(variable("HF_TOKEN"));
    for (auto [name, path] : {std::pair{"SSL_CERT_FILE", &environment.certificateFile},
                              std::pair{"SSL_CERT_DIR", &environment.certificateFolder}}) {
        // Only absolute paths are taken, so the working folder never decides which certificates
        // are used.
        const std::string value = variable(name);
        if (!value.empty() && value.front() == '/') *path = value;
    }
    return environment;
}

}  // namespace ostrel::platform::models
