/*
 * Finds the folders where this process's cgroup limits may lie by parsing /proc/self/cgroup, and
 * offers the helpers to read and parse the files in them. Nothing is cached, so each call sees the
 * current state.
 */
#include "platform/linux/speech/CgroupFiles.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace ostrel::platform {

std::string contentsOf(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::optional<long long> numberIn(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    long long value = 0;
    // Parsing stops at the first character that is no digit: "200000 100000" gives 200000. A
    // number too large for long long gives no value.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::vector<std::filesystem::path> cgroupFolders(const std::string& controller)
{
    const std::filesystem::path mount = "/sys/fs/cgroup";
    std::vector<std::filesystem::path> folders;
    std::istringstream lines(contentsOf("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        // "0::/user.slice" (v2) or "4:cpu,cpuacct:/docker/…" (v1).
        const std::size_t first = line.find(':');
        // With no first colon, first + 1 wraps to 0 and this search finds none either, so one
        // check after both is enough.
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // Joining an absolute path would replace the mount, so the leading slash has to go.
        std::filesystem::path group = std::filesystem::path(line.substr(second + 1)).relative_path();
        std::filesystem::path base;
        if (controllers.empty()) {
            base = std::filesystem::exists(mount / "cgroup.controllers") ? mount : mount / "unified";
        } else {
            std::istringstream names(controllers);
            bool hasController = false;
            for (std::string name; std::getline(names, name, ',');) hasController = hasController || name == controller;
            if (!hasController) continue;
            base = mount / controllers;
            // Controllers mounted together may be reachable only under the single name.
            if (!std::filesystem::exists(base)) base = mount / controller;
        }
        // The test comes after the push so that the mount itself is included: "a/b" gives a/b, a
        // and the mount.
        for (;; group = group.parent_path()) {
            folders.push_back(base / group);
            if (group.empty()) break;
        }
    }
    return folders;
}

}  // namespace ostrel::platform
