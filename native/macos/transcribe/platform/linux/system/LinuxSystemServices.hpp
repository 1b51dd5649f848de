#pragma once

#include <string_view>

#include "platform/SystemServices.hpp"

namespace ostrel::platform {

// The running Linux system: the kernel release as the version, the real clock, UUIDs from the
// kernel's random source, the home folder from the user database and sizes from stat.
class LinuxSystemServices final : public SystemServices {
public:
    OperatingSystemVersion operatingSystemVersion() override;
    // A speech engine is built into the Linux executable, so transcription is always on-device.
    bool hasOnDeviceTranscription() override;
    std::chrono::system_clock::time_point now() override;
    std::string makeUUID() override;
    std::string homeDirectory() override;
    std::optional<std::int64_t> fileSize(const std::string& path) override;
};

// The leading major.minor.patch numbers of a release text such as "6.8.0-45-generic"; missing
// numbers are 0.
OperatingSystemVersion parseReleaseVersion(std::string_view release);

}  // namespace ostrel::platform
