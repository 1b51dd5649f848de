#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SpeechFixtures.hpp"
#include "support/Files.hpp"
#include "support/Librivox.hpp"
#include "support/ScratchFolder.hpp"
#include "support/TranscriptionTimeLimit.hpp"

namespace ostrel::testing {
namespace {

// The program started with its address space capped (ulimit -v), as a user or a supervisor may.
JobOutcome runUnderAddressSpaceLimit(rlim_t megabytes, const std::vector<std::string>& arguments)
{
    return runTranscriber(arguments, {.beforeJob = [megabytes] {
                                          const rlimit cap{megabytes << 20, megabytes << 20};
                                          setrlimit(RLIMIT_AS, &cap);
                                      }});
}

// The sanitizers map terabytes of shadow memory, so no address-space cap leaves them room to run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizerNeedsTheAddressSpace = true;
#else
constexpr bool sanitizerNeedsTheAddressSpace = false;
#endif

const std::string couldNotTranscribe = R"({"error":"failed","message":"That recording could not be transcribed."})";

// A good clip with the tiny model. Below the room for FFmpeg's libraries, or for the model and
// one matrix thread's buffers, the job could not run: the failure line, never a verdict on the
// file. From a gigabyte the engine runs on as many threads as fit, however many processors
// there are.
TEST(AddressSpaceLimit, AGoodFileIsTranscribedOnTheThreadsThatFitOrFailsAsAJobThatCouldNotRun)
{
    if (sanitizerNeedsTheAddressSpace) GTEST_SKIP() << "a sanitizer cannot run under an address-space cap";
    const std::string clip = librivoxPath("sense_and_sensibility_01_austen_64kb-0880");
    const struct {
        rlim_t megabytes;
        bool transcribes;
    } cases[] = {{100, false}, {150, false}, {200, false}, {300, false}, {400, false},
                 {1024, true}, {2048, true}, {4096, true}};
    for (const auto& limit : cases) {
        for (const bool segments : {false, true}) {
            SCOPED_TRACE(std::to_string(limit.megabytes) + " MB" + (segments ? ", with segments" : ""));
            std::vector<std::string> arguments{"transcribe", "--timeout", generousTimeout, clip};
            if (segments) arguments.push_back("--segments");
            const JobOutcome outcome = runUnderAddressSpaceLimit(limit.megabytes, arguments);
            EXPECT_EQ(outcome.standardError, "");
            EXPECT_EQ(outcome.signal, 0);
            if (limit.transcribes) {
                EXPECT_EQ(outcome.exitStatus, 0);
                const nlohmann::ordered_json result = parsedLine(outcome.standardOutput);
                ASSERT_TRUE(result.is_object()) << outcome.standardOutput;
                EXPECT_NE(result.value("text", "").find("ill-disposed young man"), std::string::npos)
                    << outcome.standardOutput;
                EXPECT_EQ(result.contains("words"), segments) << outcome.standardOutput;
            } else {
                EXPECT_EQ(outcome.exitStatus, 1);
                EXPECT_EQ(outcome.standardOutput, couldNotTranscribe + "\n");
            }
        }
    }
}

// The jobs that load no model answer as they would without a cap: one result line, exit 0.
TEST(AddressSpaceLimit, JobsWithoutAModelAnswerUnderEveryLimitTheProgramStartsUnder)
{
    if (sanitizerNeedsTheAddressSpace) GTEST_SKIP() << "a sanitizer cannot run under an address-space cap";
    const struct {
        std::vector<std::string> arguments;
        const char* resultStart;
    } jobs[] = {
        {{"probe"}, R"({"supported":true,"locale":"en-US","installed":true})"},
        // The test server has devices: an empty list would be a server taken for absent.
        {{"devices", "list"}, R"({"ok":true,"devices":[{)"},
        {{"systemaudio", "--check"}, R"({"supported":true,"permission":)"},
    };
    for (const auto& job : jobs) {
        for (const rlim_t megabytes : {100, 200, 400, 1024}) {
            SCOPED_TRACE(job.arguments.front() + ", " + std::to_string(megabytes) + " MB");
            const JobOutcome outcome = runUnderAddressSpaceLimit(megabytes, job.arguments);
            EXPECT_EQ(outcome.standardError, "");
            EXPECT_EQ(outcome.exitStatus, 0);
            const std::vector<std::string> lines = outcome.lines();
            ASSERT_EQ(lines.size(), 1u) << outcome.standardOutput;
            EXPECT_TRUE(lines.front().starts_with(job.resultStart)) << outcome.standardOutput;
        }
    }
}

// Environment variables set for the programs a test starts, and restored afterwards.
class EnvironmentOverride {
public:
    explicit EnvironmentOverride(const std::map<std::string, std::optional<std::string>>& values)
    {
        for (const auto& [name, value] : values) {
            const char* before = std::getenv(name.c_str());
            saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
            set(name, value);
        }
    }
    ~EnvironmentOverride()
    {
        for (const auto& [name, value] : saved_) set(name, value);
    }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    static void set(const std::string& name, const std::optional<std::string>& value)
    {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Under a cap the connections go without shared memory, and what the user's client.conf says
// still holds: here it alone names the server, the runtime folder libpulse would look in being
// empty. The same settings are read without a cap. (Named to run on both servers.)
TEST(DevicesUnderAddressSpaceLimit, AreListedFromTheServerTheUsersClientConfNames)
{
    if (sanitizerNeedsTheAddressSpace) GTEST_SKIP() << "a sanitizer cannot run under an address-space cap";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr) << "the tests run with a server in XDG_RUNTIME_DIR";
    const std::string server = "default-server = unix:" + std::string(runtime) + "/pulse/native\n";
    const struct {
        const char* where;
        const char* clientConf;
        const char* dropIn;
    } cases[] = {
        {"client.conf", server.c_str(), nullptr},
        {"a file of client.conf.d", "# the server is named in client.conf.d\n", server.c_str()},
    };
    for (const auto& example : cases) {
        const ScratchFolder folder;
        std::filesystem::create_directories(folder.path() / "home" / ".config" / "pulse" / "client.conf.d");
        std::filesystem::create_directories(folder.path() / "runtime");
        std::filesystem::permissions(folder.path() / "runtime", std::filesystem::perms::owner_all);
        writeFile(folder.path("home/.config/pulse/client.conf"), example.clientConf);
        if (example.dropIn) writeFile(folder.path("home/.config/pulse/client.conf.d/50-server.conf"), example.dropIn);
        const EnvironmentOverride environment({{"HOME", folder.path("home")},
                                               {"XDG_RUNTIME_DIR", folder.path("runtime")},
                                               {"PULSE_RUNTIME_PATH", std::nullopt},
                                               {"PULSE_SERVER", std::nullopt},
                                               {"PULSE_CLIENTCONFIG", std::nullopt}});
        // 400 MB left no room for PulseAudio's shared pools; no value is no cap.
        const std::optional<rlim_t> limits[] = {100, 400, std::nullopt};
        for (const std::optional<rlim_t> megabytes : limits) {
            SCOPED_TRACE(std::string("the server named in ") + example.where +
                         (megabytes ? ", " + std::to_string(*megabytes) + " MB" : ", no cap"));
            const JobOutcome outcome = megabytes ? runUnderAddressSpaceLimit(*megabytes, {"devices", "list"})
                                                 : runTranscriber({"devices", "list"});
            EXPECT_EQ(outcome.standardError, "");
            EXPECT_EQ(outcome.exitStatus, 0);
            EXPECT_NE(outcome.standardOutput.find(R"("uid":"speakers")"), std::string::npos) << outcome.standardOutput;
        }
    }
}

}  // namespace
}  // namespace ostrel::testing
