#pragma once

// A settable system for tests: every answer is a public field the test fills in. The clock stands
// still unless the test moves it, UUIDs come from a list (then from a counter) and file sizes from
// a table, so that a job's output can be compared byte for byte.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/SystemServices.hpp"

namespace ostrel::platform {

class SimSystemServices final : public SystemServices {
public:
    OperatingSystemVersion version{26, 0, 0};
    bool onDeviceTranscription = true;
    std::chrono::system_clock::time_point clock{};
    std::deque<std::string> uuids;
    std::string home = "/Users/tester";
    std::map<std::string, std::int64_t> fileSizes;

    OperatingSystemVersion operatingSystemVersion() override;
    bool hasOnDeviceTranscription() override;
    std::chrono::system_clock::time_point now() override;
    // The next queued UUID, or 00000000-0000-4000-8000-00000000000N counting from 1.
    std::string makeUUID() override;
    std::string homeDirectory() override;
    // The size set for the path, or no value.
    std::optional<std::int64_t> fileSize(const std::string& path) override;

    // Moves the clock forward; safe while a job reads it on another thread.
    void advance(std::chrono::system_clock::duration by);

private:
    std::mutex mutex_;
    std::uint64_t madeUUIDs_ = 0;
};

}  // namespace ostrel::platform
