/*
 * Checks what comes out of a settings file, a model name or an environment variable, well formed
 * or not, and where the model store looks for models. The table tests run one case per row and
 * print the input when a row fails. Files live in scratch folders, and EnvironmentVariable holds a
 * variable at a value for one scope, so the blocks inside a test decide which values are in force.
 * The store gets a very simple check of its own, which lets the test decide which folders count as
 * models.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/models/HubEnvironment.hpp"
#include "platform/linux/models/ModelSource.hpp"
#include "platform/linux/models/SpeechSettings.hpp"
#include "platform/linux/models/WhisperModelStore.hpp"
#include "support/Files.hpp"
#include "support/ScratchFolder.hpp"

namespace ostrel::platform::models {
namespace {

using testing::ScratchFolder;
using testing::writeFile;

// Sets a variable, or removes it when the value is null, for as long as the object lives. The
// destructor unsets the variable and does not bring back an earlier value, so two objects for the
// same name must not be nested.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name)
    {
        if (value == nullptr)
            unsetenv(name);
        else
            setenv(name, value, 1);
    }
    ~EnvironmentVariable() { unsetenv(name_); }

private:
    // Kept as a pointer, not a copy, so the text must outlive the object; the tests pass literals.
    const char* name_;
};

// The settings cut down to strings, so that one == checks a whole table row.
struct Read {
    std::string engine;
    std::string model;
    std::string liveModel;
    bool operator==(const Read&) const = default;
};

Read read(const std::string& home)
{
    const SpeechSettings settings = readSpeechSettings(home);
    // This only tells whisper from not whisper; a third engine would show up as pocketsphinx.
    return {settings.engine == SpeechEngine::whisper ? "whisper" : "pocketsphinx", settings.fileModel.name,
            settings.liveModel.name};
}

TEST(SpeechSettings, ReadsTheFileUnderTheConfigFolder)
{
    // The expected values are engine, model and live model. Without a live-model line the live
    // model follows the model, so small appears twice; with one, the order of the two lines does
    // not matter.
    const struct {
        const char* file;
        Read expected;
    } cases[] = {
        {"", {"whisper", "base", "base"}},
        {"engine = pocketsphinx\n", {"pocketsphinx", "base", "base"}},
        {"model = small\n", {"whisper", "small", "small"}},
        {"model = tiny\nlive-model = tiny.en\n", {"whisper", "tiny", "tiny.en"}},
        {"live-model=tiny\nmodel=small\n", {"whisper", "small", "tiny"}},
        {"  # model = small\nmodel = /opt/models/my whisper\r\n", {"whisper", "/opt/models/my whisper", "/opt/models/my whisper"}},
        {"model = someone/whisper-de\n", {"whisper", "someone/whisper-de", "someone/whisper-de"}},
        {"engine = pocketsphinx\nengine = whisper\n", {"whisper", "base", "base"}},
        // Lines it does not know leave the defaults.
        {"engine = espeak\nmodel = huge\nlive-model = ../x\nvoice = 3\nmodel\n= tiny\n", {"whisper", "base", "base"}},
        {"model = relative/../../etc\nmodel = a/b/c\nmodel = ./tiny\n", {"whisper", "base", "base"}},
    };
    ScratchFolder home;
    std::filesystem::create_directories(home.path(".config/ostrel-transcribe"));
    for (const auto& c : cases) {
        // The path is the same on every turn, so a result kept from an earlier read would show up
        // as a failure in a later row.
        writeFile(home.path(".config/ostrel-transcribe/speech.conf"), c.file);
        EXPECT_EQ(read(home.path("")), c.expected) << c.file;
    }
}

TEST(SpeechSettings, AnAbsoluteConfigHomeWinsAndARelativeOneIsIgnored)
{
    ScratchFolder home, config;
    std::filesystem::create_directories(home.path(".config/ostrel-transcribe"));
    std::filesystem::create_directories(config.path("ostrel-transcribe"));
    // The two files name different models, so the model read back tells which file was used: tiny
    // for the home folder, small for the config folder.
    writeFile(home.path(".config/ostrel-transcribe/speech.conf"), "model = tiny\n");
    writeFile(config.path("ostrel-transcribe/speech.conf"), "model = small\n");
    {
        // setenv copies the value, so the temporary path may go at the end of this statement.
        EnvironmentVariable variable("XDG_CONFIG_HOME", config.path("").c_str());
        EXPECT_EQ(read(home.path("")).model, "small");
    }
    {
        EnvironmentVariable variable("XDG_CONFIG_HOME", "relative/config");
        EXPECT_EQ(read(home.path("")).model, "tiny");
    }
    EnvironmentVariable unset("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(read(home.path("")).model, "tiny");
    // An empty home or one that does not exist is no error; the defaults apply.
    EXPECT_EQ(read("").model, "base");
    EXPECT_EQ(read("/no/such/home").model, "base");
}

TEST(ModelSource, NamesAreRepositoriesFoldersOrNothing)
{
    // A short name gets openai/whisper- in front, and the installed name turns the slash into two
    // dashes: tiny, openai/whisper-tiny, openai--whisper-tiny. A double dash in the owner, as in
    // a--b/c, is refused; after that replacement it would blur where the owner ends.
    const struct {
        const char* name;
        const char* repository;  // nullptr: names nothing
        const char* folder;
        // Left empty for the folder on disk, where the loop skips this comparison.
        const char* installedName;
    } cases[] = {
        {"tiny", "openai/whisper-tiny", "", "openai--whisper-tiny"},
        {"base.en", "openai/whisper-base.en", "", "openai--whisper-base.en"},
        {"large-v3", "openai/whisper-large-v3", "", "openai--whisper-large-v3"},
        {"someone/whisper_de.v2", "someone/whisper_de.v2", "", "someone--whisper_de.v2"},
        {"/srv/models/mine", "", "/srv/models/mine", ""},
        {"", nullptr, nullptr, nullptr},
        {"huge", nullptr, nullptr, nullptr},
        {"../x", nullptr, nullptr, nullptr},
        {"a/..", nullptr, nullptr, nullptr},
        {"a/b/c", nullptr, nullptr, nullptr},
        {"a/.b", nullptr, nullptr, nullptr},
        {"a--b/c", nullptr, nullptr, nullptr},
        {"a/b-", nullptr, nullptr, nullptr},
        {"a /b", nullptr, nullptr, nullptr},
        {"relative/folder/", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<ModelSource> source = modelSourceOf(ModelChoice{c.name});
        // This has to come first: rows that name nothing hold null in the other columns too, and a
        // string cannot be compared with null.
        if (c.repository == nullptr) {
            EXPECT_FALSE(source) << c.name;
            continue;
        }
        ASSERT_TRUE(source) << c.name;
        EXPECT_EQ(source->repository, c.repository) << c.name;
        EXPECT_EQ(source->folder, c.folder) << c.name;
        if (*c.installedName) {
            EXPECT_EQ(source->installedName(), c.installedName) << c.name;
        }
    }
}

TEST(HubEnvironment, ReadsTheVariablesAsTheHubsClientsDo)
{
    {
        // Unset together, so the values below are the defaults whatever the surrounding
        // environment held.
        EnvironmentVariable endpoint("HF_ENDPOINT", nullptr), offline("HF_HUB_OFFLINE", nullptr),
            timeout("HF_HUB_DOWNLOAD_TIMEOUT", nullptr), token("HF_TOKEN", nullptr);
        const HubEnvironment defaults = HubEnvironment::fromEnvironment();
        EXPECT_EQ(defaults.endpoint, "https://huggingface.co");
        EXPECT_FALSE(defaults.offline);
        EXPECT_EQ(defaults.timeoutSeconds, 10);
        EXPECT_EQ(defaults.token, "");
    }
    // The endpoint loses both trailing slashes, and the token the whitespace around it.
    EnvironmentVariable endpoint("HF_ENDPOINT", "http://127.0.0.1:8080/mirror//"), token("HF_TOKEN", " hf_abc\n");
    EXPECT_EQ(HubEnvironment::fromEnvironment().endpoint, "http://127.0.0.1:8080/mirror");
    EXPECT_EQ(HubEnvironment::fromEnvironment().token, "hf_abc");
    for (const auto& [value, offline] : std::vector<std::pair<const char*, bool>>{
             {"1", true}, {"ON", true}, {"yes", true}, {"True", true}, {"0", false}, {"off", false}, {"", false}}) {
        EnvironmentVariable variable("HF_HUB_OFFLINE", value);
        EXPECT_EQ(HubEnvironment::fromEnvironment().offline, offline) << value;
    }
    // A fraction is not cut off: 2.5 gives 3. Zero, a negative number and text that is not a
    // number to its end, such as 5s, fall back to the default of 10.
    for (const auto& [value, seconds] : std::vector<std::pair<const char*, long>>{
             {"60", 60}, {"2.5", 3}, {"300", 300}, {"0", 10}, {"-5", 10}, {"ten", 10}, {"5s", 10}}) {
        EnvironmentVariable variable("HF_HUB_DOWNLOAD_TIMEOUT", value);
        EXPECT_EQ(HubEnvironment::fromEnvironment().timeoutSeconds, seconds) << value;
    }
}

TEST(WhisperModelStore, UserFolderFollowsTheDataHome)
{
    {
        EnvironmentVariable variable("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(WhisperModelStore::defaultFolders("/home/ada").user, "/srv/data/ostrel-transcribe/models");
    }
    {
        // A relative data home is ignored, and the slash at the end of the home folder is not
        // doubled in the result.
        EnvironmentVariable variable("XDG_DATA_HOME", "data");
        EXPECT_EQ(WhisperModelStore::defaultFolders("/home/ada/").user,
                  "/home/ada/.local/share/ostrel-transcribe/models");
    }
    EnvironmentVariable unset("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(WhisperModelStore::defaultFolders("/").user, "/.local/share/ostrel-transcribe/models");
    // Without an absolute home the user folder is empty text, not a path relative to the working
    // directory.
    EXPECT_EQ(WhisperModelStore::defaultFolders("").user, "");
    EXPECT_EQ(WhisperModelStore::defaultFolders("home").user, "");
    EXPECT_EQ(WhisperModelStore::defaultFolders("/home/ada").system, "/usr/share/ostrel-transcribe/models");
}

TEST(WhisperModelStore, InstalledIsWhatPassesTheCheckUserCopyFirst)
{
    ScratchFolder user, system, own;
    // A folder passes when it holds a file named whole, so writing one empty file turns a folder
    // into a model.
    const auto whole = [](const std::string& folder) { return std::filesystem::exists(folder + "/whole"); };
    const WhisperModelStore store({user.path("models"), system.path("models")}, whole, true);
    const ModelChoice tiny{"tiny"};
    EXPECT_FALSE(store.installedFolder(tiny));

    // An empty folder, or one with something else in it, is not a model.
    std::filesystem::create_directories(system.path("models/openai--whisper-tiny"));
    std::filesystem::create_directories(user.path("models/openai--whisper-tiny"));
    writeFile(user.path("models/openai--whisper-tiny/model.safetensors"), "garbage");
    EXPECT_FALSE(store.installedFolder(tiny));

    // The user copy exists but fails the check, so the search must go on to the system folder
    // instead of stopping at the first folder of that name.
    writeFile(system.path("models/openai--whisper-tiny/whole"), "");
    EXPECT_EQ(store.installedFolder(tiny).value_or("none"), system.path("models/openai--whisper-tiny"));
    // Now both copies pass, and the order of the folders decides.
    writeFile(user.path("models/openai--whisper-tiny/whole"), "");
    EXPECT_EQ(store.installedFolder(tiny).value_or("none"), user.path("models/openai--whisper-tiny"));
    // base is a valid name with nothing installed and huge names nothing; the store answers both
    // the same way.
    EXPECT_FALSE(store.installedFolder(ModelChoice{"base"}));
    EXPECT_FALSE(store.installedFolder(ModelChoice{"huge"}));

    // A folder given by its path has to pass the same check, and its install request reports the
    // result: false before the file whole exists, true after.
    EXPECT_FALSE(store.installedFolder(ModelChoice{own.path("")}));
    EXPECT_FALSE(store.installRequest(ModelChoice{own.path("")})->downloadAndInstall());
    writeFile(own.path("whole"), "");
    EXPECT_EQ(store.installedFolder(ModelChoice{own.path("")}).value_or("none"), own.path(""));
    EXPECT_TRUE(store.installRequest(ModelChoice{own.path("")})->downloadAndInstall());
    // An unknown name still gets a request object; the failure comes out of downloadAndInstall.
    EXPECT_FALSE(store.installRequest(ModelChoice{"huge"})->downloadAndInstall());

    EXPECT_EQ(store.readableFolders(), (std::vector<std::string>{user.path("models"), system.path("models")}));
}

}  // namespace
}  // namespace ostrel::platform::models
