/*
 * Installs a model in stages under a lock: pin the commit, fill a hidden partial folder file by
 * file, check it, then rename it to its final name. The lock is taken before the first look at the
 * installed model, so one run at a time works in the partial folder. The revision file ties that
 * folder to a commit, which is how a later run knows whether its files can be continued. A failed
 * fetch leaves the folder for that later run.
 */
#include "platform/linux/models/ModelDownload.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/linux/models/FileDescriptor.hpp"
#include "platform/linux/models/HubConnection.hpp"
#include "platform/linux/models/PartialFile.hpp"
#include "platform/linux/models/PinnedRevision.hpp"

namespace ostrel::platform::models {
namespace {

namespace fs = std::filesystem;

constexpr const char* revisionFile = "revision";
constexpr const char* sumsFile = "sha256sums";

// A small file written whole and synced, under a temporary name first.
bool writeSmallFile(const fs::path& path, const std::string& text)
{
    const fs::path temporary = path.string() + ".new";
    {
        FileDescriptor descriptor(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // The text must be on disk before the rename, or a power cut could leave the final name on
        // an empty or short file.
        if (descriptor.get() < 0 || !writeAll(descriptor.get(), text.data(), text.size()) ||
            fsync(descriptor.get()) != 0) {
            return false;
        }
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::string trimmedLine(const std::string& text)
{
    const std::size_t end = text.find('\n');
    return text.substr(0, end);
}

std::string fileText(const fs::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Makes the partial folder one for this revision: what a run for another revision left is dropped.
bool preparePartialFolder(const fs::path& partial, const std::string& commit)
{
    std::error_code error;
    // A missing or unreadable revision file reads as an empty line, which equals no commit, so a
    // folder without one is dropped too.
    if (fs::exists(partial, error) && trimmedLine(fileText(partial / revisionFile)) != commit) {
        fs::remove_all(partial, error);
        if (error) return false;
    }
    // An existing folder is no error here, so one being resumed passes. The commit is recorded
    // before the first file is fetched, so files never lie there without it.
    fs::create_directory(partial, error);
    if (error) return false;
    return writeSmallFile(partial / revisionFile, commit + "\n");
}

}  // namespace

bool downloadModel(const ModelSource& source, const std::string& modelsFolder, const ModelCheck& check,
                   const HubEnvironment& environment)
{
    if (source.repository.empty() || modelsFolder.empty()) return false;
    const fs::path root = modelsFolder;
    const std::string name = source.installedName();
    const fs::path installed = root / name;
    std::error_code error;
    fs::create_directories(root, error);
    if (error) return false;
    // The lock file stays after the install: removing it could leave two runs each holding a lock
    // on a different file of the same name.
    FileDescriptor lock(open((root / ("." + name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.get() < 0) return false;
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    // Another run may have finished while this one waited, so the check needs the lock. It also
    // comes before the hub is asked: a model already installed needs no network.
    if (check(installed.string())) return true;

    const HubConnection hub(environment);
    const std::optional<PinnedRevision> revision = pinRevision(hub, environment.endpoint, source.repository);
    if (!revision) return false;
    const fs::path partial = root / ("." + name + ".partial");
    if (!preparePartialFolder(partial, revision->commit)) return false;
    std::string sums;
    for (const std::string& file : revision->files) {
        const std::string url = environment.endpoint + "/" + source.repository + "/resolve/" + revision->commit + "/" + file;
        const std::optional<std::string> sha256 = fetchPartialFile(hub, url, partial / file);
        if (!sha256) return false;
        // Two spaces between digest and name, the form sha256sum -c reads.
        sums += *sha256 + "  " + file + "\n";
    }
    if (!writeSmallFile(partial / sumsFile, sums) || !syncPath(partial, O_RDONLY | O_DIRECTORY)) return false;
    if (!check(partial.string())) {
        // Whole and as announced, yet not a model the engine reads: keeping it would only fill the disk.
        fs::remove_all(partial, error);
        return false;
    }
    // A damaged model in the way goes first; a kill in between leaves no model, never half of one.
    fs::remove_all(installed, error);
    // rename cannot replace a folder that still holds files, so a failed removal ends the install
    // here.
    if (error || std::rename(partial.c_str(), installed.c_str()) != 0) return false;
    syncPath(root, O_RDONLY | O_DIRECTORY);
    return true;
}

}  // namespace ostrel::platform::models
