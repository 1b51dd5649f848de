/*
 * Finds installed models and hands out requests to install them. A choice is first turned into a
 * source: a folder of the user's is checked where it is, a repository is looked up by its
 * flattened name under the user folder and then the system one. Downloads go to the user folder
 * alone, under that same name, so a finished install is found by the next lookup.
 */
#include "platform/linux/models/WhisperModelStore.hpp"

#include <cstdlib>

#include "platform/linux/models/HubEnvironment.hpp"
#include "platform/linux/models/ModelDownload.hpp"
#include "platform/linux/models/ModelSource.hpp"

namespace ostrel::platform::models {
namespace {

constexpr const char* systemModels = "/usr/share/ostrel-transcribe/models";

// Holds its own copies of the folders, the check and the source, so it does not refer back to the
// store that made it.
class ModelInstallation : public AssetInstallationRequest {
public:
    ModelInstallation(std::optional<ModelSource> source, WhisperModelStore::Folders folders, ModelCheck check,
                      bool mayDownload)
        : source_(std::move(source)), folders_(std::move(folders)), check_(std::move(check)), mayDownload_(mayDownload)
    {
    }

    bool downloadAndInstall() override
    {
        // A choice that named no source still gets a request; it fails here.
        if (!source_) return false;
        // A folder of the user's is never written to: it is a model already or it is nothing.
        if (source_->repository.empty()) return check_(source_->folder);
        // The environment is read when the install starts, not when the request is made.
        const HubEnvironment environment = HubEnvironment::fromEnvironment();
        if (!mayDownload_ || environment.offline) return false;
        return downloadModel(*source_, folders_.user, check_, environment);
    }

private:
    std::optional<ModelSource> source_;
    WhisperModelStore::Folders folders_;
    ModelCheck check_;
    bool mayDownload_;
};

}  // namespace

WhisperModelStore::Folders WhisperModelStore::defaultFolders(const std::string& homeDirectory)
{
    Folders folders{"", systemModels};
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else if (!homeDirectory.empty() && homeDirectory.front() == '/') {
        // Trailing slashes go, but a lone "/" stays: "/home/x/" gives "/home/x/.local/share" and
        // "/" gives "/.local/share".
        base = homeDirectory;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        base += base == "/" ? ".local/share" : "/.local/share";
    }
    // Without an absolute base the user folder stays empty, which lookups skip and downloadModel
    // refuses.
    if (!base.empty()) folders.user = base + "/ostrel-transcribe/models";
    return folders;
}

WhisperModelStore::WhisperModelStore(Folders folders, ModelCheck check, bool mayDownload)
    : folders_(std::move(folders)), check_(std::move(check)), mayDownload_(mayDownload)
{
}

std::optional<std::string> WhisperModelStore::installedFolder(const ModelChoice& choice) const
{
    const std::optional<ModelSource> source = modelSourceOf(choice);
    if (!source) return std::nullopt;
    if (source->repository.empty()) {
        if (check_(source->folder)) return source->folder;
        return std::nullopt;
    }
    // The user's own copy wins over a package's: it is the one they fetched.
    for (const std::string& root : {folders_.user, folders_.system}) {
        // An empty root would otherwise make a path like "/openai--whisper-base", at the top of
        // the file system.
        if (root.empty()) continue;
        const std::string folder = root + "/" + source->installedName();
        // A user copy that fails the check does not end the search; the system copy is tried next.
        if (check_(folder)) return folder;
    }
    return std::nullopt;
}

std::vector<std::string> WhisperModelStore::readableFolders() const
{
    // The folders are listed whether or not they exist yet, the user's first.
    std::vector<std::string> folders;
    if (!folders_.user.empty()) folders.push_back(folders_.user);
    if (!folders_.system.empty()) folders.push_back(folders_.system);
    return folders;
}

std::unique_ptr<AssetInstallationRequest> WhisperModelStore::installRequest(const ModelChoice& choice) const
{
    return std::make_unique<ModelInstallation>(modelSourceOf(choice), folders_, check_, mayDownload_);
}

}  // namespace ostrel::platform::models
