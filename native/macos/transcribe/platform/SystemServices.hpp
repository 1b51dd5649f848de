#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::platform {

struct OperatingSystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// The operating system's own services: version, clock, UUIDs, users and files.
class SystemServices {
public:
    virtual ~SystemServices() = default;
    virtual OperatingSystemVersion operatingSystemVersion() = 0;
    // Whether the running system offers on-device transcription (macOS 26 or later on the Mac).
    virtual bool hasOnDeviceTranscription() = 0;
    virtual std::chrono::system_clock::time_point now() = 0;
    // A fresh random UUID in canonical upper-case form, 36 characters.
    virtual std::string makeUUID() = 0;
    // The user's home folder from the user database, not the environment.
    virtual std::string homeDirectory() = 0;
    // The size of the file at the path from its attributes; no value when they cannot be read.
    virtual std::optional<std::int64_t> fileSize(const std::string& path) = 0;
};

}  // namespace ostrel::platform
