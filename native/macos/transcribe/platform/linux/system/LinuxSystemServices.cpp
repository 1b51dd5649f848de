/*
 * Answers questions about the running system through libc and kernel calls. The methods share no
 * state and can be called in any order. On failure the version comes back default-constructed, the
 * home folder as an empty string and the file size as no value, so callers get no error code.
 */
#include "platform/linux/system/LinuxSystemServices.hpp"

#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace ostrel::platform {

// Stops at the first character that fits neither a number nor a dot after one: "6.8.0-45-generic"
// ends at the hyphen with 6, 8, 0, and "6.8" leaves the third part 0.
OperatingSystemVersion parseReleaseVersion(std::string_view release)
{
    int parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (int index = 0; index < 3; ++index) {
        if (at >= release.size() || release[at] < '0' || release[at] > '9') break;
        long number = 0;
        while (at < release.size() && release[at] >= '0' && release[at] <= '9') {
            // Once the number reaches a billion, further digits are passed over without being
            // added, so the position still reaches the end of the run.
            if (number < 1'000'000'000) number = number * 10 + (release[at] - '0');
            ++at;
        }
        parts[index] = static_cast<int>(number);
        if (at >= release.size() || release[at] != '.') break;
        ++at;
    }
    return {parts[0], parts[1], parts[2]};
}

OperatingSystemVersion LinuxSystemServices::operatingSystemVersion()
{
    utsname names{};
    if (uname(&names) != 0) return {};
    return parseReleaseVersion(names.release);
}

bool LinuxSystemServices::hasOnDeviceTranscription()
{
    return true;
}

std::chrono::system_clock::time_point LinuxSystemServices::now()
{
    return std::chrono::system_clock::now();
}

std::string LinuxSystemServices::makeUUID()
{
    // getrandom draws from the same pool as /dev/urandom without opening a file, which a sandboxed
    // run may not be allowed to do.
    unsigned char bytes[16] = {};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the rest and retries on EINTR.
    while (filled < sizeof bytes) {
        const ssize_t count = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count > 0)
            filled += static_cast<std::size_t>(count);
        else if (count < 0 && errno != EINTR)
            break;
    }
    // Replaces the high four bits and keeps the random low ones: 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string LinuxSystemServices::homeDirectory()
{
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no size to suggest, so a starting size is chosen here; the
    // loop below doubles it whenever the entry does not fit.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
    // pw_dir points into the buffer, so it is copied into the returned string before the buffer
    // goes. A user without an entry leaves found null.
    return found && found->pw_dir ? found->pw_dir : "";
}

std::optional<std::int64_t> LinuxSystemServices::fileSize(const std::string& path)
{
    struct stat attributes {};
    // stat follows symbolic links, so a link reports its target's size.
    if (stat(path.c_str(), &attributes) != 0) return std::nullopt;
    return static_cast<std::int64_t>(attributes.st_size);
}

}  // namespace ostrel::platform
