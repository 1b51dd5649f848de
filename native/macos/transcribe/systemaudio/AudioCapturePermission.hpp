#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The user's permission to record the machine's output audio, as the privacy-permission
// service keeps it. Its raw value is also its JSON form.
class AudioCapturePermission {
public:
    enum Case { granted, denied, undetermined };

    constexpr AudioCapturePermission(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    // No value for any string other than the three raw values.
    static std::optional<AudioCapturePermission> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;

    // The state without asking; no value when the service library or its preflight cannot be
    // reached or the answer is not one of the three states. Never blocks.
    static std::optional<AudioCapturePermission> current(const std::string& libraryPath);
    // Asks the user when the service wants to; the user's yes or no, or no value when the service
    // cannot be reached or no answer came before the deadline (a later answer is ignored).
    static std::optional<bool> ask(const std::string& libraryPath, std::chrono::milliseconds deadline = askDeadline);

    // How long the user has to answer the service's prompt.
    static constexpr std::chrono::seconds askDeadline{170};

private:
    Case value_;
};

}  // namespace ostrel
