/*
 * Answers system queries from fields a test fills in, taking one mutex per call so that a job
 * thread can read the clock while advance() moves it. The public fields can also be written
 * directly, without that lock, so set them before other threads use the object.
 */
#include "platform/sim/SimSystemServices.hpp"

#include <cstdio>

namespace ostrel::platform {

OperatingSystemVersion SimSystemServices::operatingSystemVersion()
{
    std::lock_guard lock(mutex_);
    return version;
}

bool SimSystemServices::hasOnDeviceTranscription()
{
    std::lock_guard lock(mutex_);
    return onDeviceTranscription;
}

std::chrono::system_clock::time_point SimSystemServices::now()
{
    std::lock_guard lock(mutex_);
    return clock;
}

void SimSystemServices::advance(std::chrono::system_clock::duration by)
{
    std::lock_guard lock(mutex_);
    clock += by;
}

std::string SimSystemServices::makeUUID()
{
    std::lock_guard lock(mutex_);
    if (!uuids.empty()) {
        std::string next = std::move(uuids.front());
        uuids.pop_front();
        return next;
    }
    char text[37];
    // The counter prints as upper-case hex, so the tenth made UUID ends in 00000000000A; 36
    // characters and the terminator fill the buffer.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llX", static_cast<unsigned long long>(++madeUUIDs_));
    return text;
}

std::string SimSystemServices::homeDirectory()
{
    std::lock_guard lock(mutex_);
    return home;
}

std::optional<std::int64_t> SimSystemServices::fileSize(const std::string& path)
{
    std::lock_guard lock(mutex_);
    const auto found = fileSizes.find(path);
    if (found == fileSizes.end()) return std::nullopt;
    return found->second;
}

}  // namespace ostrel::platform
