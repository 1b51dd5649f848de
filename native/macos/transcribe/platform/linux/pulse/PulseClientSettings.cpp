#include "platform/linux/pulse/PulseClientSettings.hpp"

#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::platform::pulse {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigVariable = "PULSE_CLIENTCONFIG";

bool addressSpaceIsCapped()
{
    struct rlimit limit {};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

std::optional<fs::path> homeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    const passwd* user = getpwuid(getuid());
    if (user == nullptr || user->pw_dir == nullptr) return std::nullopt;
    return fs::path(user->pw_dir);
}

bool isFile(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The file libpulse opens, in its order: the one the environment names, the user's (in the
// folder of old, then in ~/.config; libpulse does not look at XDG_CONFIG_HOME), the system's.
std::optional<fs::path> clientConfigLibpulseReads()
{
    // Absolute: libpulse reads a relative include from the folder of the file that includes it.
    if (const char* named = std::getenv(kConfigVariable)) {
        std::error_code error;
        const fs::path file = fs::absolute(named, error);
        return error ? std::nullopt : std::optional<fs::path>(file);
    }
    if (const std::optional<fs::path> home = homeFolder()) {
        for (const fs::path& user : {*home / ".pulse" / "client.conf", *home / ".config" / "pulse" / "client.conf"}) {
            if (isFile(user)) return user;
        }
    }
    if (isFile("/etc/pulse/client.conf")) return fs::path("/etc/pulse/client.conf");
    return std::nullopt;
}

// The file and then its .d folder's .conf files in name order, as libpulse parses them.
std::vector<fs::path> withDropIns(const fs::path& file)
{
    std::vector<fs::path> files{file};
    std::vector<fs::path> dropIns;
    std::error_code error;
    for (fs::directory_iterator entry(file.string() + ".d", error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().extension() == ".conf" && isFile(entry->path())) dropIns.push_back(entry->path());
    }
    std::sort(dropIns.begin(), dropIns.end());
    files.insert(files.end(), dropIns.begin(), dropIns.end());
    return files;
}

std::string configUnderCap()
{
    std::string text;
    if (const std::optional<fs::path> read = clientConfigLibpulseReads()) {
        for (const fs::path& file : withDropIns(*read)) {
            // A line holds one path; a name with a line break in it cannot be included.
            if (file.string().find('\n') == std::string::npos) text += ".include " + file.string() + "\n";
        }
    }
    return text + "enable-shm = no\nshm-size-bytes = 1048576\n";
}

void pointLibpulseAtConfigUnderCap()
{
    if (!addressSpaceIsCapped()) return;
    const std::string text = configUnderCap();
    // Left open for the life of the process: every context made reads it again.
    const int file = memfd_create("pulse-client.conf", MFD_CLOEXEC);
    if (file < 0) return;
    if (write(file, text.data(), text.size()) != ssize_t(text.size())) {
        close(file);
        return;
    }
    setenv(kConfigVariable, ("/proc/self/fd/" + std::to_string(file)).c_str(), 1);
}

}  // namespace

void fitConnectionsUnderAddressSpaceCap()
{
    static std::once_flag once;
    std::call_once(once, pointLibpulseAtConfigUnderCap);
}

}  // namespace ostrel::platform::pulse
