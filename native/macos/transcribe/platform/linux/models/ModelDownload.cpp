#include "platform/linux/models/ModelDownload.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/linux/models/FileDigest.hpp"
#include "platform/linux/models/HubConnection.hpp"

namespace ostrel::platform::models {
namespace {

namespace fs = std::filesystem;

// The files of a model the engine reads, and the tokenizer's other files, which other tools read
// from the same folder. A repository without the first ones holds no model we can run.
constexpr std::array<std::string_view, 4> requiredFiles{"config.json", "generation_config.json", "vocab.json",
                                                        "model.safetensors"};
constexpr std::array<std::string_view, 7> optionalFiles{
    "added_tokens.json",       "merges.txt", "normalizer.json",         "preprocessor_config.json",
    "special_tokens_map.json", "tokenizer.json", "tokenizer_config.json",
};
constexpr const char* revisionFile = "revision";
constexpr const char* sumsFile = "sha256sums";
// The API's answer for a model is a few kilobytes; a megabyte more is not an answer.
constexpr std::size_t documentLimit = 4 << 20;
// Transfers that break after bringing something are resumed this many times in one run.
constexpr int attemptsPerFile = 5;

class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor()
    {
        if (descriptor_ >= 0) close(descriptor_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

bool writeAll(int descriptor, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(descriptor, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

bool syncPath(const fs::path& path, int flags)
{
    FileDescriptor descriptor(open(path.c_str(), flags | O_CLOEXEC));
    return descriptor.get() >= 0 && fsync(descriptor.get()) == 0;
}

// A small file written whole and synced, under a temporary name first.
bool writeSmallFile(const fs::path& path, const std::string& text)
{
    const fs::path temporary = path.string() + ".new";
    {
        FileDescriptor descriptor(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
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

bool isHex(const std::string& text, std::size_t length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isdigit(c) || (c >= 'a' && c <= 'f');
           });
}

struct Revision {
    std::string commit;
    std::vector<std::string> files;
};

// The commit main points at, and the files of the model it holds.
std::optional<Revision> pinRevision(const HubConnection& hub, const HubEnvironment& environment,
                                    const std::string& repository)
{
    const std::optional<std::string> answer =
        hub.document(environment.endpoint + "/api/models/" + repository + "/revision/main", documentLimit);
    if (!answer) return std::nullopt;
    const nlohmann::json document = nlohmann::json::parse(*answer, nullptr, false);
    if (!document.is_object() || !document.contains("sha") || !document["sha"].is_string()) return std::nullopt;
    Revision revision{document["sha"].get<std::string>(), {}};
    if (!isHex(revision.commit, 40)) return std::nullopt;
    std::vector<std::string> listed;
    if (document.contains("siblings") && document["siblings"].is_array()) {
        for (const nlohmann::json& sibling : document["siblings"]) {
            if (sibling.is_object() && sibling.contains("rfilename") && sibling["rfilename"].is_string()) {
                listed.push_back(sibling["rfilename"].get<std::string>());
            }
        }
    }
    const auto isListed = [&](std::string_view name) {
        return std::find(listed.begin(), listed.end(), name) != listed.end();
    };
    for (std::string_view name : requiredFiles) {
        if (!isListed(name)) return std::nullopt;
        revision.files.emplace_back(name);
    }
    for (std::string_view name : optionalFiles) {
        if (isListed(name)) revision.files.emplace_back(name);
    }
    return revision;
}

// Fetches one file into the partial folder, continuing what an earlier run left of it; answers
// its SHA-256 once it is whole and matches what the hub announced, none otherwise.
std::optional<std::string> fetchFile(const HubConnection& hub, const std::string& url, const fs::path& path)
{
    const std::optional<AnnouncedFile> announced = hub.announced(url);
    if (!announced) return std::nullopt;
    DigestKind kind;
    if (isHex(announced->etag, 64))
        kind = DigestKind::sha256;
    else if (isHex(announced->etag, 40))
        kind = DigestKind::gitBlobSha1;
    else
        return std::nullopt;

    FileDescriptor descriptor(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (descriptor.get() < 0) return std::nullopt;
    FileDigest digest(kind, announced->size);
    std::uint64_t held = 0;
    // What an earlier run kept counts only as far as the file can be that long.
    std::array<char, 1 << 16> buffer;
    for (;;) {
        const ssize_t count = read(descriptor.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0 || held + std::uint64_t(count) > announced->size) break;
        digest.add(buffer.data(), std::size_t(count));
        held += std::uint64_t(count);
    }
    if (ftruncate(descriptor.get(), off_t(held)) != 0 || lseek(descriptor.get(), off_t(held), SEEK_SET) < 0) {
        return std::nullopt;
    }

    bool writeFailed = false;
    const TransferSink sink{
        [&] {
            digest.reset();
            held = 0;
            writeFailed = ftruncate(descriptor.get(), 0) != 0 || lseek(descriptor.get(), 0, SEEK_SET) < 0;
        },
        [&](const char* data, std::size_t size) {
            if (writeFailed || held + size > announced->size || !writeAll(descriptor.get(), data, size)) {
                writeFailed = true;
                return false;
            }
            digest.add(data, size);
            held += size;
            return true;
        },
    };
    for (int attempt = 0; attempt < attemptsPerFile && held < announced->size; ++attempt) {
        const std::uint64_t before = held;
        const TransferEnd end = hub.fetch(url, held, sink);
        if (end == TransferEnd::refused || writeFailed) break;
        if (end == TransferEnd::complete) break;
        if (held == before) break;
    }
    if (writeFailed) {
        // A server sending more than it announced, or a disk that took less: nothing to continue from.
        unlink(path.c_str());
        return std::nullopt;
    }
    if (held != announced->size) return std::nullopt;
    const FileDigest::Result result = digest.finish();
    if (result.announced != announced->etag || fsync(descriptor.get()) != 0) {
        unlink(path.c_str());
        return std::nullopt;
    }
    return result.sha256;
}

// Makes the partial folder one for this revision: what a run for another revision left is dropped.
bool preparePartialFolder(const fs::path& partial, const std::string& commit)
{
    std::error_code error;
    if (fs::exists(partial, error) && trimmedLine(fileText(partial / revisionFile)) != commit) {
        fs::remove_all(partial, error);
        if (error) return false;
    }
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
    FileDescriptor lock(open((root / ("." + name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.get() < 0) return false;
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    if (check(installed.string())) return true;

    const HubConnection hub(environment);
    const std::optional<Revision> revision = pinRevision(hub, environment, source.repository);
    if (!revision) return false;
    const fs::path partial = root / ("." + name + ".partial");
    if (!preparePartialFolder(partial, revision->commit)) return false;
    std::string sums;
    for (const std::string& file : revision->files) {
        const std::string url = environment.endpoint + "/" + source.repository + "/resolve/" + revision->commit + "/" + file;
        const std::optional<std::string> sha256 = fetchFile(hub, url, partial / file);
        if (!sha256) return false;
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
    if (error || std::rename(partial.c_str(), installed.c_str()) != 0) return false;
    syncPath(root, O_RDONLY | O_DIRECTORY);
    return true;
}

}  // namespace ostrel::platform::models
