/*
 * Filters a pronunciation dictionary line by line against a word list and keeps the result in
 * memory as a file that can be opened by path. Both cut and empty end in holding, which writes the
 * text, seals it and tries the path before handing out an object. That object owns the descriptor,
 * and the path works only while it stays open, so moves pass ownership on.
 */
#include "platform/linux/speech/LanguageModelDictionary.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>
#include <unordered_set>

namespace ostrel::platform {
namespace {

// Loops because write may take only part of the text. A result of zero counts as failure, so the
// loop cannot spin without progress.
bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += std::size_t(wrote);
    }
    return true;
}

std::string_view firstWord(std::string_view line)
{
    const std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    const std::size_t end = line.find_first_of(" \t\r", begin);
    return line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

}  // namespace

// For "read(2)" the last "(" is at index 4, which leaves "read". What stands between the brackets
// is not checked, and an entry whose last "(" is its first character is returned whole.
std::string_view dictionaryBaseWord(std::string_view entry)
{
    if (entry.size() < 2 || entry.back() != ')') return entry;
    const std::size_t open = entry.rfind('(', entry.size() - 2);
    if (open == std::string_view::npos || open == 0) return entry;
    return entry.substr(0, open);
}

std::optional<LanguageModelDictionary> LanguageModelDictionary::cut(const std::string& dictionaryPath,
                                                                    const std::vector<std::string>& words)
{
    if (words.empty()) return std::nullopt;
    const std::unordered_set<std::string_view> known(words.begin(), words.end());
    std::ifstream dictionary(dictionaryPath);
    if (!dictionary) return std::nullopt;
    std::string kept;
    std::size_t dropped = 0;
    for (std::string line; std::getline(dictionary, line);) {
        const std::string_view entry = firstWord(line);
        if (entry.empty()) continue;
        if (known.count(entry) == 0 && known.count(dictionaryBaseWord(entry)) == 0) {
            ++dropped;
            continue;
        }
        kept += line;
        kept += '\n';
    }
    // Reaching the end of the file sets eof and fail but not bad, so only a real read error is
    // caught here.
    if (dictionary.bad() || dropped == 0) return std::nullopt;
    return holding(kept);
}

std::optional<LanguageModelDictionary> LanguageModelDictionary::empty()
{
    return holding({});
}

std::optional<LanguageModelDictionary> LanguageModelDictionary::holding(const std::string& text)
{
    const int fd = memfd_create("dictionary", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::nullopt;
    // From here on the object owns fd, so each early return below closes it.
    LanguageModelDictionary copy(fd);
    // Sealed, so that what every decoder reads is the copy as made.
    if (!writeAll(fd, text) || fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) < 0) {
        return std::nullopt;
    }
    // Without /proc the engine could not open it.
    const int reopened = open(copy.path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (reopened < 0) return std::nullopt;
    // The open was only a test. Each open through the path has its own read position, starting at
    // zero, although the writes left this descriptor's at the end.
    close(reopened);
    return copy;
}

LanguageModelDictionary::LanguageModelDictionary(int fd) : fd_(fd), path_("/proc/self/fd/" + std::to_string(fd)) {}

LanguageModelDictionary::~LanguageModelDictionary()
{
    if (fd_ >= 0) close(fd_);
}

LanguageModelDictionary::LanguageModelDictionary(LanguageModelDictionary&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_))
{
    // Keeps the moved-from object's destructor from closing a descriptor that now belongs here.
    other.fd_ = -1;
}

LanguageModelDictionary& LanguageModelDictionary::operator=(LanguageModelDictionary&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

}  // namespace ostrel::platform
