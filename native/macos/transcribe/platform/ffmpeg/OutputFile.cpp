#include "platform/ffmpeg/OutputFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

namespace ostrel::platform {

namespace {

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden name beside the path for the replacement, unique among the names there now.
std::string besideName(const std::string& path, const std::string& suffix)
{
    return folderOf(path) + "/." + nameOf(path) + "." + suffix;
}

// Set on a replacement while it is unfinished and locked by the run making it, so that one a
// killed run left behind can be told from anything else that happens to have such a name.
constexpr const char* kUnfinishedMark = "user.ostrel-transcribe.unfinished";

constexpr std::size_t kSuffixLength = 8;

// A name besideName() gives the path: a random suffix of 8 letters, or mkstemp's 6.
bool isBesideName(std::string_view name, const std::string& path)
{
    const std::string prefix = "." + nameOf(path) + ".";
    if (!name.starts_with(prefix)) return false;
    const std::string_view suffix = name.substr(prefix.size());
    return (suffix.size() == 6 || suffix.size() == kSuffixLength) &&
           std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Removes the file of that name when it is an unfinished replacement no run holds any more.
void removeIfAbandoned(int folder, const char* name)
{
    const int descriptor = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return;
    struct stat opened;
    struct stat named;
    char mark;
    const bool abandoned = fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode) &&
                           opened.st_uid == geteuid() && opened.st_nlink == 1 &&
                           fgetxattr(descriptor, kUnfinishedMark, &mark, sizeof mark) == sizeof mark &&
                           flock(descriptor, LOCK_EX | LOCK_NB) == 0 &&
                           fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    if (abandoned) unlinkat(folder, name, 0);
    ::close(descriptor);
}

// Whether the folder takes the hidden name the finished form is given for an instant.
bool hasRoomBeside(const std::string& path)
{
    const long longest = pathconf(folderOf(path).c_str(), _PC_NAME_MAX);
    return longest < 0 || nameOf(path).size() + kSuffixLength + 2 <= static_cast<std::size_t>(longest);
}

std::string randomSuffix()
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string suffix(kSuffixLength, 'x');
    for (char& letter : suffix) letter = letters[pick(device)];
    return suffix;
}

// Opens what the path names, following links, without waiting on a FIFO; -1 when it does not exist.
int openExisting(const std::string& path)
{
    return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

OutputFile::Replacement::~Replacement()
{
    if (descriptor_ < 0) return;
    ::close(descriptor_);
    if (!name_.empty()) unlink(name_.c_str());
}

OutputFile::Replacement::Replacement(Replacement&& other) noexcept
    : descriptor_(other.descriptor_), name_(std::move(other.name_))
{
    other.descriptor_ = -1;
    other.name_.clear();
}

std::optional<OutputFile> OutputFile::create(const std::string& path)
{
    // Whatever is there must be a regular file before it is even opened: opening a FIFO or a
    // device can wait for a peer or act on the device.
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) return std::nullopt;
    // Found out now rather than when the whole recording is to be finished.
    if (!hasRoomBeside(path)) return std::nullopt;
    bool made = true;
    int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (descriptor < 0 && errno == EEXIST) {
        made = false;
        descriptor = openExisting(path);
        // A link whose target does not exist yet: the target is made, as writing through it would.
        if (descriptor < 0 && errno == ENOENT) {
            made = true;
            descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        }
    }
    if (descriptor < 0) return std::nullopt;
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) {
        ::close(descriptor);
        return std::nullopt;
    }
    std::optional<OutputFile> file(OutputFile(descriptor, resolved, made));
    std::free(resolved);
    // The finished form's place is tried now rather than after the whole recording.
    struct stat opened;
    if (fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0 || !file->beginReplacement()) {
        file->removeIfMade();
        return std::nullopt;
    }
    if (!made && ftruncate(descriptor, 0) != 0) return std::nullopt;
    file->removeAbandonedReplacements();
    return file;
}

OutputFile::~OutputFile()
{
    if (descriptor_ >= 0) ::close(descriptor_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : descriptor_(other.descriptor_), path_(std::move(other.path_)), made_(other.made_)
{
    other.descriptor_ = -1;
    other.made_ = false;
}

void OutputFile::removeIfMade()
{
    if (made_) unlink(path_.c_str());
    made_ = false;
}

std::optional<OutputFile::Replacement> OutputFile::beginReplacement() const
{
    struct stat original;
    if (fstat(descriptor_, &original) != 0) return std::nullopt;
    std::optional<Replacement> replacement;
#ifdef O_TMPFILE
    const int unnamed = open(folderOf(path_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        replacement.emplace(Replacement(unnamed, {}));
    } else if (errno != EOPNOTSUPP && errno != EISDIR) {
        return std::nullopt;
    }
#endif
    if (!replacement) {
        // Without unnamed files the replacement is named from the start.
        std::string name = besideName(path_, "XXXXXX");
        std::vector<char> pattern(name.begin(), name.end());
        pattern.push_back('\0');
        const int named = mkstemp(pattern.data());
        if (named < 0) return std::nullopt;
        replacement.emplace(Replacement(named, pattern.data()));
    }
    // The finished file keeps the permissions the file was made with.
    if (fchmod(replacement->descriptor_, original.st_mode & 07777) != 0) return std::nullopt;
    // Marked only when locked: a marked file nobody locks is free to be removed. Where the file
    // system takes neither, a leftover stays.
    if (flock(replacement->descriptor_, LOCK_EX | LOCK_NB) == 0) {
        fsetxattr(replacement->descriptor_, kUnfinishedMark, "1", 1, 0);
    }
    return replacement;
}

bool OutputFile::replaceWith(Replacement& replacement) const
{
    if (fdatasync(replacement.descriptor_) != 0) return false;
    // An unnamed replacement gets a name only for the instant before the rename.
    const std::string self = "/proc/self/fd/" + std::to_string(replacement.descriptor_);
    for (int attempt = 0; replacement.name_.empty() && attempt < 16; ++attempt) {
        std::string name = besideName(path_, randomSuffix());
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            replacement.name_ = std::move(name);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    if (replacement.name_.empty() || rename(replacement.name_.c_str(), path_.c_str()) != 0) return false;
    replacement.name_.clear();
    fremovexattr(replacement.descriptor_, kUnfinishedMark);
    removeAbandonedReplacements();
    return true;
}

void OutputFile::removeAbandonedReplacements() const
{
    DIR* folder = opendir(folderOf(path_).c_str());
    if (!folder) return;
    while (const dirent* entry = readdir(folder)) {
        if (isBesideName(entry->d_name, path_)) removeIfAbandoned(dirfd(folder), entry->d_name);
    }
    closedir(folder);
}

}  // namespace ostrel::platform
