/*
 * Downloads a small test model from a loopback hub into a scratch folder and checks what is left
 * on disk and what the hub was asked. A test calls serve() first, which starts the hub and points
 * HF_ENDPOINT at it, then may set faults, runs install() and compares the folder and the request
 * log with expectations. The environment is shared state: the downloader takes its endpoint,
 * token, proxy, timeout and certificates from it. The last two tests run installs in child
 * processes, so that they can be killed or overlap.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/LoopbackHub.hpp"
#include "platform/linux/models/FileDigest.hpp"
#include "platform/linux/models/WhisperModelStore.hpp"
#include "support/Files.hpp"
#include "support/JobRunner.hpp"
#include "support/ScratchFolder.hpp"

namespace ostrel::testing {
namespace {

using platform::models::ModelChoice;
using platform::models::WhisperModelStore;
namespace fs = std::filesystem;

// The repository tester/whisper-mini becomes a folder name with its slash written as two hyphens.
// The partial folder and the lock add a leading dot and a suffix to that name and lie beside it.
const std::string installedName = "tester--whisper-mini";
const std::string partialName = ".tester--whisper-mini.partial";
const std::string lockName = ".tester--whisper-mini.lock";

std::string sha256Of(const std::string& bytes)
{
    platform::models::FileDigest digest(platform::models::DigestKind::sha256, bytes.size());
    digest.add(bytes.data(), bytes.size());
    return digest.finish().sha256;
}

// Holds one scratch folder, one repository and at most one running hub per test. serve() has to
// come before expectInstalled(), which reads the commit from the hub.
class HubDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings of the machine running the tests would send requests elsewhere or change their
        // headers. Clearing them here also undoes what an earlier test in the same process left
        // set, even one that stopped at a failed assertion.
        for (const char* name : {"HF_HUB_OFFLINE", "HF_TOKEN", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            unsetenv(name);
        }
        setenv("HF_HUB_DOWNLOAD_TIMEOUT", "10", 1);
    }

    void serve(LoopbackHub::Options options = {})
    {
        // A second call replaces the running hub, so the request log starts empty and faults have
        // to be set again.
        hub.emplace(repository, options);
        setenv("HF_ENDPOINT", (hub->endpoint() + "/").c_str(), 1);
    }

    // The model counts as whole only when every file of it is there, byte for byte.
    platform::models::ModelCheck wholeCheck() const
    {
        // The lambda holds its own copy of the files, so a later change to repository does not
        // reach a check already made. README.md is left out because the download does not fetch
        // it.
        return [files = repository.files](const std::string& folder) {
            for (const auto& [name, bytes] : files) {
                if (name != "README.md" && readFile(folder + "/" + name) != bytes) return false;
            }
            return true;
        };
    }

    WhisperModelStore store(bool mayDownload = true) const
    {
        // A new store is built for each call, so what it reports comes from the folder on disk and
        // not from an earlier call's memory.
        return WhisperModelStore({models(), ""}, wholeCheck(), mayDownload);
    }

    bool install(bool mayDownload = true) const
    {
        // The temporary store lives until the end of this full expression, so it is still there
        // while downloadAndInstall() runs.
        return store(mayDownload).installRequest(ModelChoice{repository.name})->downloadAndInstall();
    }

    std::string models() const { return folder.path("models"); }
    std::string installed() const { return models() + "/" + installedName; }

    // The installed folder as a download leaves it: the model's files, the pinned commit and the
    // files' sums, and beside it only the lock.
    void expectInstalled() const
    {
        // Comparing the complete listing also proves that the partial folder is gone after a
        // successful install.
        EXPECT_EQ(namesIn(models()), (std::vector<std::string>{lockName, installedName}));
        EXPECT_EQ(namesIn(installed()),
                  (std::vector<std::string>{"config.json", "generation_config.json", "merges.txt", "model.safetensors",
                                            "revision", "sha256sums", "vocab.json"}));
        EXPECT_TRUE(wholeCheck()(installed()));
        EXPECT_EQ(readFile(installed() + "/revision"), hub->commit() + "\n");
        std::string sums;
        // The order of this list is part of the expectation: sha256sums is compared as one string,
        // with two spaces between sum and name as the sha256sum tool writes them.
        for (const char* name : {"config.json", "generation_config.json", "vocab.json", "model.safetensors", "merges.txt"}) {
            sums += sha256Of(repository.files.at(name)) + "  " + name + "\n";
        }
        EXPECT_EQ(readFile(installed() + "/sha256sums"), sums);
        EXPECT_EQ(store().installedFolder(ModelChoice{repository.name}).value_or("none"), installed());
    }

    // Asks both the disk and the store. A partial folder may remain, since a later run can
    // continue from it.
    void expectNotInstalled() const
    {
        EXPECT_FALSE(fs::exists(installed()));
        EXPECT_FALSE(store().installedFolder(ModelChoice{repository.name}));
    }

    std::size_t modelSize() const { return repository.files.at("model.safetensors").size(); }

    // Members are destroyed in reverse order, so the hub goes first and the scratch folder last.
    ScratchFolder folder;
    TestRepository repository = TestRepository::make();
    std::optional<LoopbackHub> hub;
};

TEST_F(HubDownload, InstallsEveryFileAtThePinnedCommit)
{
    // The first round serves the model file directly, the second through a redirect. Removing the
    // models folder between them makes the second a real download and not a find of the first.
    for (const bool redirect : {false, true}) {
        SCOPED_TRACE(redirect ? "redirected to storage" : "served directly");
        fs::remove_all(models());
        serve({.redirectToStorage = redirect});
        ASSERT_TRUE(install());
        expectInstalled();
        // Every file came from the commit main pointed at, once, and nothing else was fetched.
        for (const nlohmann::json& request : hub->requests()) {
            const std::string path = request["path"];
            EXPECT_TRUE(path == "/api/models/tester/whisper-mini/revision/main" ||
                        path.rfind("/tester/whisper-mini/resolve/" + hub->commit() + "/", 0) == 0 ||
                        (redirect && path == "/storage/tester/whisper-mini/model.safetensors"))
                << path;
            EXPECT_EQ(path.find("README"), std::string::npos);
        }
        // One is expected in the redirected round too, where the model's bytes take a second hop
        // through /storage/.
        EXPECT_EQ(hub->fileRequests("model.safetensors").size(), 1u);
        // Installed is installed: a second run asks the hub nothing.
        const std::size_t asked = hub->requests().size();
        ASSERT_TRUE(install());
        EXPECT_EQ(hub->requests().size(), asked);
    }
}

TEST_F(HubDownload, FailuresInstallNothing)
{
    const struct {
        const char* what;
        nlohmann::json faults;
        // Bytes that failed their hash must not be kept, or the next run would continue from a bad
        // beginning. Bytes cut off by a broken connection are still good.
        bool keepsPartialModel;  // some of the model file's bytes are kept for the next run to continue
    } cases[] = {
        {"a file the hub does not have", {{"missing", {"vocab.json"}}}, false},
        {"a model file whose hash does not match", {{"corrupt", {"model.safetensors"}}}, false},
        {"a small file whose hash does not match", {{"corrupt", {"config.json"}}}, false},
        {"a connection that keeps breaking", {{"drop", {{"model.safetensors", {{"every", 100000}, {"times", 100}}}}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(models());
        serve({.redirectToStorage = true});
        hub->setFaults(c.faults);
        EXPECT_FALSE(install());
        expectNotInstalled();
        const std::string kept = models() + "/" + partialName + "/model.safetensors";
        // file_size throws for a path that does not exist, so a missing file is counted as zero
        // bytes kept.
        const std::uintmax_t keptBytes = fs::exists(kept) ? fs::file_size(kept) : 0;
        if (c.keepsPartialModel) {
            EXPECT_GT(keptBytes, 0u);
            EXPECT_LT(keptBytes, modelSize());
        } else {
            EXPECT_EQ(keptBytes, 0u);
        }
    }
}

TEST_F(HubDownload, ABrokenConnectionIsResumedWhereItBroke)
{
    serve({.redirectToStorage = true});
    hub->setFaults({{"drop", {{"model.safetensors", {{"after", 1000000}}}}}});
    ASSERT_TRUE(install());
    expectInstalled();
    const std::vector<nlohmann::json> fetches = hub->fileRequests("model.safetensors");
    // The sizes must be asserted before indexing. The first fetch asks for the whole file, breaks
    // after 1000000 bytes, and the second asks from offset 1000000 and gets 206, partial content.
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_TRUE(fetches[0]["range"].is_null());
    EXPECT_EQ(fetches[1]["range"], "bytes=1000000-");
    EXPECT_EQ(fetches[1]["status"], 206);
}

TEST_F(HubDownload, TheNextRunContinuesWhatAnInterruptedOneKept)
{
    serve();
    // Five breaks of 400000 bytes use up the first run and leave 5 x 400000 = 2000000 bytes. The
    // second run asks from there, which makes six fetches in total.
    hub->setFaults({{"drop", {{"model.safetensors", {{"every", 400000}, {"times", 5}}}}}});
    ASSERT_FALSE(install());
    hub->setFaults(nlohmann::json::object());
    ASSERT_TRUE(install());
    expectInstalled();
    EXPECT_EQ(hub->fileRequests("model.safetensors").back()["range"], "bytes=2000000-");
    EXPECT_EQ(hub->fileRequests("model.safetensors").size(), 6u);
    // The small files fetched before the break were kept whole, not fetched again.
    EXPECT_EQ(hub->fileRequests("config.json").size(), 1u);
}

TEST_F(HubDownload, AServerIgnoringTheRangeIsReadFromTheStart)
{
    serve();
    // The retry asks for the rest after 1500000 bytes but gets status 200 with the whole file.
    // Appending that to the kept part would repeat the beginning, which the byte comparison in
    // expectInstalled() would show.
    hub->setFaults({{"drop", {{"model.safetensors", {{"after", 1500000}, {"times", 1}}}}}, {"ignoreRange", true}});
    ASSERT_TRUE(install());
    expectInstalled();
    EXPECT_EQ(hub->fileRequests("model.safetensors").back()["status"], 200);
}

TEST_F(HubDownload, PartsKeptForAnotherCommitAreDropped)
{
    serve({.commit = std::string(40, 'a')});
    hub->setFaults({{"drop", {{"model.safetensors", {{"every", 100000}, {"times", 100}}}}}});
    ASSERT_FALSE(install());
    // The flipped byte lies within the first 100000 bytes, which the failed run had already
    // fetched, and the size stays the same. Continuing the old part would therefore give a file of
    // the right length with the wrong content.
    repository.files["model.safetensors"][5] ^= 1;
    serve({.commit = std::string(40, 'b')});
    ASSERT_TRUE(install());
    expectInstalled();
    EXPECT_TRUE(hub->fileRequests("model.safetensors").back()["range"].is_null());
}

TEST_F(HubDownload, AStalledServerIsLeftAfterTheTimeout)
{
    // Overrides the ten seconds from SetUp so that the test is short. The 500000 bytes that came
    // before the stall stay in the partial folder.
    setenv("HF_HUB_DOWNLOAD_TIMEOUT", "1", 1);
    serve();
    hub->setFaults({{"stall", {{"model.safetensors", 500000}}}});
    EXPECT_FALSE(install());
    expectNotInstalled();
    EXPECT_EQ(fs::file_size(models() + "/" + partialName + "/model.safetensors"), 500000u);
}

TEST_F(HubDownload, OfflineOrSandboxedNothingIsAskedOrWritten)
{
    serve();
    {
        setenv("HF_HUB_OFFLINE", "yes", 1);
        EXPECT_FALSE(install());
        // Has to be unset before the next install, so that the refusal there comes from
        // mayDownload being false and not from the offline setting.
        unsetenv("HF_HUB_OFFLINE");
    }
    EXPECT_FALSE(install(false));
    EXPECT_TRUE(hub->requests().empty());
    // Not even the models folder or its lock may be created when downloading is ruled out.
    EXPECT_FALSE(fs::exists(models()));
}

TEST_F(HubDownload, TheTokenGoesToTheHubAloneAndIsNeverWritten)
{
    const std::string token = "hf_secretvalue0123456789";
    setenv("HF_TOKEN", token.c_str(), 1);
    serve({.redirectToStorage = true});
    ASSERT_TRUE(install());
    expectInstalled();
    for (const nlohmann::json& request : hub->requests()) {
        const std::string path = request["path"];
        // After a redirect the storage path must see no authorization header, while requests to
        // the hub itself carry the token.
        if (path.rfind("/storage/", 0) == 0)
            EXPECT_TRUE(request["authorization"].is_null()) << path;
        else
            EXPECT_EQ(request["authorization"], "Bearer " + token) << path;
    }
    // The walk includes names with a leading dot, so the lock is searched as well as the installed
    // files.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(models())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(readFile(entry.path()).find(token), std::string::npos) << entry.path();
        }
    }
}

TEST_F(HubDownload, TheProxyVariablesAreHonoured)
{
    serve();
    // A host no resolver knows: only through the proxy can it be reached.
    setenv("HF_ENDPOINT", "http://hub.invalid", 1);
    // Must follow serve(), which sets HF_ENDPOINT to the hub's own address. Here the same hub
    // plays the proxy and still sees hub.invalid as the host asked for.
    setenv("http_proxy", hub->endpoint().c_str(), 1);
    ASSERT_TRUE(install());
    expectInstalled();
    for (const nlohmann::json& request : hub->requests()) {
        EXPECT_TRUE(request["proxied"].get<bool>()) << request["path"];
        EXPECT_EQ(request["host"], "hub.invalid");
    }
    unsetenv("http_proxy");
}

TEST_F(HubDownload, OverTlsTheHubsCertificateMustBeTrusted)
{
    serve({.redirectToStorage = true, .tls = true});
    unsetenv("SSL_CERT_DIR");
    // The system's store does not know the loopback hub's certificate.
    unsetenv("SSL_CERT_FILE");
    EXPECT_FALSE(install());
    expectNotInstalled();
    // The TLS handshake fails before an HTTP request is sent, so the log stays empty.
    EXPECT_TRUE(hub->requests().empty());
    setenv("SSL_CERT_FILE", hub->certificate().c_str(), 1);
    ASSERT_TRUE(install());
    expectInstalled();
    unsetenv("SSL_CERT_FILE");
}

TEST_F(HubDownload, KilledAtAnyMomentItLeavesNoHalfModelAndTheNextRunCompletes)
{
    // The larger model has to be made before serve() hands the repository to the hub.
    repository = TestRepository::make(6 << 20);
    serve({.redirectToStorage = true});
    // About 1.5 s a download, so that the kills land in every phase of it.
    hub->setFaults({{"rate", 4 << 20}});
    std::mt19937 random(std::random_device{}());
    int killed = 0;
    for (int run = 0; run < 8; ++run) {
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1200)(random));
        // _exit ends the child without running destructors or exit handlers, so its copies of the
        // fixture's members are not torn down.
        const JobOutcome outcome = runJob([&] { _exit(install() ? 0 : 1); },
                                          {.parent = [&](pid_t child) {
                                               std::this_thread::sleep_for(delay);
                                               kill(child, SIGKILL);
                                           },
                                           .timeout = std::chrono::seconds(60)});
        // A child that finishes before its delay is over is not counted. Parts kept by killed runs
        // add up, so a later run can get that far.
        killed += outcome.signal == SIGKILL ? 1 : 0;
        // Either no model or all of it, whatever the moment.
        if (fs::exists(installed())) {
            expectInstalled();
            break;
        }
        EXPECT_FALSE(store().installedFolder(ModelChoice{repository.name}));
    }
    // Without one real kill the loop would have shown nothing about interruption.
    EXPECT_GT(killed, 0);
    hub->setFaults(nlohmann::json::object());
    ASSERT_TRUE(install());
    expectInstalled();
    // A killed run accounts for at most one model fetch, and the run that completes the model for
    // one more.
    EXPECT_LE(hub->fileRequests("model.safetensors").size(), std::size_t(killed + 1));
}

TEST_F(HubDownload, TwoRunsAtOnceInstallOneWholeModel)
{
    serve({.redirectToStorage = true});
    hub->setFaults({{"rate", 8 << 20}});
    std::optional<JobOutcome> second;
    // The parent callback starts the second install while the first child is downloading, and the
    // limited rate keeps the first busy long enough for them to overlap.
    const JobOutcome first = runJob([&] { _exit(install() ? 0 : 1); },
                                    {.parent = [&](pid_t) { second = runJob([&] { _exit(install() ? 0 : 1); }); }});
    EXPECT_EQ(first.exitStatus, 0);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->exitStatus, 0);
    expectInstalled();
    // The run that waited for the lock found the model installed and fetched nothing.
    EXPECT_EQ(hub->fileRequests("model.safetensors").size(), 1u);
}

}  // namespace
}  // namespace ostrel::testing
