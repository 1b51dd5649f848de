/*
 * Runs the built program's probe and prepare jobs against a hub on the loopback interface and
 * checks the printed line, the exit status and the files left on disk. SetUp gives each test its
 * own settings, data folder and hub, and points the program at them through environment variables,
 * so it has to finish before the program starts. Tests plant faults in the hub or damage in the
 * model folder, run jobs through expectLine or run, then compare the folder with the source model
 * or read the hub's request log. The rule throughout is that a model is either whole or reported
 * as not installed.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "support/Files.hpp"
#include "support/LoopbackHub.hpp"
#include "support/ProgramRunner.hpp"
#include "support/ScratchFolder.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

// Compared as whole text, so key order and spacing count as well as the values.
const std::string notInstalled = R"({"supported":true,"locale":"de-DE","installed":false})";
const std::string installed = R"({"supported":true,"locale":"de-DE","installed":true})";
const std::string prepared = R"({"ok":true,"locale":"de-DE","installed":true})";
const std::string couldNotInstall = R"({"error":"failed","message":"Could not install the speech model."})";
const std::string tookTooLong = R"({"error":"timeout","message":"Transcription took too long."})";

// ADD_FAILURE marks the test failed but does not stop it, so a null pointer still reaches the
// return; it becomes an empty string there because building a std::string from null is undefined.
std::string tinyModelFolder()
{
    const char* folder = std::getenv("OSTREL_TEST_WHISPER_TINY");
    if (folder == nullptr || *folder == '\0') ADD_FAILURE() << "OSTREL_TEST_WHISPER_TINY names no model folder";
    return folder == nullptr ? "" : folder;
}

// The program with settings choosing the tiny model, its data folder of its own, and the hub on
// the loopback interface serving the tiny model's files.
class ModelDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(folder.path("config/ostrel-transcribe"));
        writeFile(folder.path("config/ostrel-transcribe/speech.conf"), "model = tiny\n");
        setenv("XDG_CONFIG_HOME", folder.path("config").c_str(), 1);
        setenv("XDG_DATA_HOME", folder.path("data").c_str(), 1);
        setenv("HF_HUB_DOWNLOAD_TIMEOUT", "10", 1);
        // Any of these inherited from the developer's shell could switch downloads off or route
        // them away from the loopback hub.
        for (const char* name : {"HF_HUB_OFFLINE", "HF_TOKEN", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY"}) {
            unsetenv(name);
        }
        // The hub has to exist before its endpoint can be exported on the next line.
        hub.emplace(TestRepository::of("openai/whisper-tiny", tinyModelFolder()),
                    LoopbackHub::Options{.redirectToStorage = true});
        setenv("HF_ENDPOINT", hub->endpoint().c_str(), 1);
    }

    // Every job started here must leave standard error empty. The check does not end the test, so
    // the caller still gets the outcome to examine.
    JobOutcome run(const std::vector<std::string>& arguments)
    {
        const JobOutcome outcome = runProgram(OSTREL_EXECUTABLE, arguments, {.timeout = std::chrono::seconds(120)});
        EXPECT_EQ(outcome.standardError, "");
        return outcome;
    }

    // The exit status is derived from the expected line: one containing "error" in quotes, such as
    // couldNotInstall, demands 1, and notInstalled, which lacks it, demands 0.
    void expectLine(const std::vector<std::string>& arguments, const std::string& line)
    {
        const JobOutcome outcome = run(arguments);
        EXPECT_EQ(outcome.standardOutput, line + "\n") << arguments[0];
        EXPECT_EQ(outcome.exitStatus, line.find("\"error\"") == std::string::npos ? 0 : 1) << arguments[0];
    }

    std::string models() const { return folder.path("data/ostrel-transcribe/models"); }
    // The slash of openai/whisper-tiny becomes two dashes, which keeps the model in a single
    // folder directly under models().
    std::string model() const { return models() + "/openai--whisper-tiny"; }

    // The model as the hub has it, with the commit it was fetched at beside it.
    void expectWholeModel() const
    {
        for (const char* name : {"config.json", "generation_config.json", "vocab.json", "model.safetensors"}) {
            // EXPECT_TRUE prints just the file name on a mismatch, where EXPECT_EQ would try to
            // print the contents of the model.
            EXPECT_TRUE(readFile(model() + "/" + name) == readFile(tinyModelFolder() + "/" + name)) << name;
        }
        EXPECT_EQ(readFile(model() + "/revision"), hub->commit() + "\n");
        EXPECT_FALSE(fs::exists(models() + "/.openai--whisper-tiny.partial"));
    }

    ScratchFolder folder;
    // Optional because the hub is built in SetUp, not with the fixture. Declared after the folder,
    // it is destroyed first.
    std::optional<LoopbackHub> hub;
};

TEST_F(ModelDownload, PrepareFetchesTheModelThatProbeThenFinds)
{
    expectLine({"probe", "--locale", "de-DE"}, notInstalled);
    expectLine({"prepare", "--locale", "de_de"}, prepared);
    expectWholeModel();
    expectLine({"probe", "--locale", "de-DE"}, installed);
    // One model serves every locale, so Chinese counts as installed after a German prepare. The
    // tag also comes back in its usual casing.
    expectLine({"probe", "--locale", "zh-hant-tw"}, R"({"supported":true,"locale":"zh-Hant-TW","installed":true})");
    // Installed, prepare asks the hub nothing.
    const std::size_t asked = hub->requests().size();
    expectLine({"prepare", "--locale", "de-DE"}, prepared);
    EXPECT_EQ(hub->requests().size(), asked);
}

TEST_F(ModelDownload, AFailedDownloadInstallsNothing)
{
    const struct {
        const char* what;
        nlohmann::json faults;
        const char* offline;
    } cases[] = {
        {"a missing file", {{"missing", {"model.safetensors"}}}, nullptr},
        {"a hash that does not match", {{"corrupt", {"model.safetensors"}}}, nullptr},
        {"offline", nlohmann::json::object(), "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hub->setFaults(c.faults);
        // A null offline field leaves the variable unset, as SetUp left it.
        if (c.offline) setenv("HF_HUB_OFFLINE", c.offline, 1);
        expectLine({"prepare", "--locale", "de-DE"}, couldNotInstall);
        // Cleared before the probe, so that neither it nor the next case runs offline.
        unsetenv("HF_HUB_OFFLINE");
        expectLine({"probe", "--locale", "de-DE"}, notInstalled);
        EXPECT_FALSE(fs::exists(model()));
    }
    // A partial folder may remain, but not these weights: prepare resumes from a partial file, so
    // bytes that failed their hash would be built upon.
    EXPECT_FALSE(fs::exists(models() + "/.openai--whisper-tiny.partial/model.safetensors"));
}

TEST_F(ModelDownload, TheTimeLimitCoversTheDownload)
{
    hub->setFaults({{"stall", {{"model.safetensors", 10 << 20}}}});
    // With 60 s allowed for a silent connection, the job's own 2 s limit must be what ends the
    // stalled download.
    setenv("HF_HUB_DOWNLOAD_TIMEOUT", "60", 1);
    expectLine({"prepare", "--locale", "de-DE", "--timeout", "2"}, tookTooLong);
    // Now the other way round: the connection gives up after 1 s, well within the job's 30 s, so
    // the answer is a failed install and not a timeout.
    setenv("HF_HUB_DOWNLOAD_TIMEOUT", "1", 1);
    expectLine({"prepare", "--locale", "de-DE", "--timeout", "30"}, couldNotInstall);
    expectLine({"probe", "--locale", "de-DE"}, notInstalled);
    // What arrived before the stall is kept, and the next prepare continues from there.
    EXPECT_EQ(fs::file_size(models() + "/.openai--whisper-tiny.partial/model.safetensors"), std::uintmax_t(10 << 20));
    hub->setFaults(nlohmann::json::object());
    // A busy machine may keep the loopback hub quiet for a second: only the stalls above meet 1 s.
    setenv("HF_HUB_DOWNLOAD_TIMEOUT", "60", 1);
    expectLine({"prepare", "--locale", "de-DE"}, prepared);
    expectWholeModel();
    // The last request must start at byte 10 << 20 = 10485760, just past what the stalled attempts
    // left on disk.
    EXPECT_EQ(hub->fileRequests("model.safetensors").back()["range"], "bytes=10485760-");
}

TEST_F(ModelDownload, KilledDuringPrepareNoHalfModelIsInstalled)
{
    // About 1.5 s for the whole model, so that the kills land in every phase of the download.
    hub->setFaults({{"rate", 100 << 20}});
    std::mt19937 random(std::random_device{}());
    // Stops early once a model is installed, since a later prepare would have nothing to download.
    for (int attempt = 0; attempt < 6 && !fs::exists(model()); ++attempt) {
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random));
        runProgram(OSTREL_EXECUTABLE, {"prepare", "--locale", "de-DE"},
                   {.parent = [&](pid_t child) {
                        std::this_thread::sleep_for(delay);
                        // SIGKILL cannot be caught, so the program gets no chance to tidy up and
                        // what is on disk must be consistent by itself.
                        kill(child, SIGKILL);
                    }});
        const JobOutcome probe = run({"probe", "--locale", "de-DE"});
        // The kill may come after the install has finished, so either result is accepted as long
        // as the probe agrees with the folder.
        if (fs::exists(model())) {
            expectWholeModel();
            EXPECT_EQ(probe.standardOutput, installed + "\n");
        } else {
            EXPECT_EQ(probe.standardOutput, notInstalled + "\n");
        }
    }
    hub->setFaults(nlohmann::json::object());
    expectLine({"prepare", "--locale", "de-DE"}, prepared);
    expectWholeModel();
    expectLine({"probe", "--locale", "de-DE"}, installed);
}

TEST_F(ModelDownload, TwoPreparesAtOnceBothSucceed)
{
    hub->setFaults({{"rate", 200 << 20}});
    std::optional<JobOutcome> second;
    // The callback runs while the first prepare is still going, and the slowed hub makes the two
    // overlap. Its locale differs but the model is the same.
    const JobOutcome first = runProgram(OSTREL_EXECUTABLE, {"prepare", "--locale", "de-DE"},
                                        {.parent = [&](pid_t) { second = run({"prepare", "--locale", "fr-CA"}); }});
    EXPECT_EQ(first.standardOutput, prepared + "\n");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->standardOutput, R"({"ok":true,"locale":"fr-CA","installed":true})" "\n");
    expectWholeModel();
    // A single request for the weights shows that the second prepare used the first one's
    // download.
    EXPECT_EQ(hub->fileRequests("model.safetensors").size(), 1u);
}

TEST_F(ModelDownload, ADamagedModelIsNotInstalledAndPrepareReplacesIt)
{
    fs::create_directories(model());
    // The small files are genuine, so the weights alone make this model damaged.
    for (const char* name : {"config.json", "generation_config.json", "vocab.json"}) {
        fs::copy_file(tinyModelFolder() + "/" + name, model() + "/" + name);
    }
    writeFile(model() + "/model.safetensors", "garbage");
    expectLine({"probe", "--locale", "de-DE"}, notInstalled);
    expectLine({"prepare", "--locale", "de-DE"}, prepared);
    expectWholeModel();
}

}  // namespace
}  // namespace ostrel::testing
