#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PulseFixtures.hpp"
#include "support/Librivox.hpp"
#include "support/ScratchFolder.hpp"
#include "support/TranscriptionTimeLimit.hpp"

namespace ostrel::testing::e2e {
namespace {

using namespace std::chrono_literals;

// One job started the way a careless parent might start it, and the whole output it must give.
struct StartCase {
    std::vector<std::string> arguments;
    std::string output;  // a regular expression over all of standard output, the job's result
    std::string standardInput{};
    // Stays open for a second, then closes: a job that lives on its input must get that far.
    bool holdInputOpen = false;
};

const std::string oneLine = R"([^\n]+\n)";
const std::string probeLine = R"(\{"supported":true,"locale":"en-US","installed":true\}\n)";
const std::string readyLine = R"(\{"kind":"ready","locale":"en-US","sampleRate":16000,"encoding":"s16le","channels":1,"ms":\d+\}\n)";
const std::string permissionLine = R"(\{"supported":true,"permission":"[a-z-]+","os":"[0-9.]+"\}\n)";
const std::string recordingDone = R"(\{"kind":"done","path":"[^"]+","ms":\d+,"bytes":\d+\}\n)";

const std::string transcriptLine = R"(\{"text":"[^"]+","durationMs":7100,"ms":\d+,"locale":"en-US"\}\n)";

// Every job, with what the start condition leaves it: standard input either empty or open.
std::vector<StartCase> everyJob(const std::string& sink, const std::string& recording, bool inputIsEmpty)
{
    const std::string silence(32000, '\0');
    std::vector<StartCase> cases = {
        {{"probe"}, probeLine},
        {{"prepare"}, R"(\{"ok":true,"locale":"en-US","installed":true\}\n)"},
        {{"transcribe", librivoxPath(librivoxClips().front()), "--timeout", generousTimeout}, transcriptLine},
        {{"systemaudio", "--check"}, permissionLine},
        {{"systemaudio", "--request"}, permissionLine},
        {{"devices", "list"}, R"(\{"ok":true,"devices":\[.*\]\}\n)"},
        {{"devices", "get", "--uid", sink}, R"(\{"ok":true,"device":\{"id":"\d+","uid":")" + sink + R"(",[^\n]*\}\}\n)"},
        {{"devices", "set", "--uid", sink, "--volume", "0.5"}, R"(\{"ok":true,"device":\{"id":"\d+","uid":")" + sink + R"(",[^\n]*\}\}\n)"},
    };
    if (inputIsEmpty) {
        cases.push_back({{"transcribe", "--stream"}, readyLine + R"(\{"kind":"done","text":"","audioMs":0,"ms":\d+,"locale":"en-US"\}\n)"});
        // Empty input is the caller's stop: the recording ends at once with its file.
        cases.push_back({{"systemaudio", "--out", recording}, "(" + oneLine + ")?" + recordingDone});
        cases.push_back({{"devices", "watch"}, ""});
    } else {
        cases.push_back({{"transcribe", "--stream"},
                         readyLine + R"(\{"kind":"done","text":"","audioMs":1000,"ms":\d+,"locale":"en-US"\}\n)", silence});
        cases.push_back({{"systemaudio", "--out", recording}, "(" + oneLine + ")?" + recordingDone, "", true});
        cases.push_back({{"devices", "watch"}, "(" + oneLine + ")*", "", true});
    }
    return cases;
}

void expectEach(const std::vector<StartCase>& cases, const std::function<void()>& startCondition)
{
    for (const StartCase& start : cases) {
        std::string command;
        for (const std::string& argument : start.arguments) command += " " + argument;
        SCOPED_TRACE(command);
        JobOptions options;
        options.standardInput = start.standardInput;
        options.beforeJob = startCondition;
        options.timeout = generousWait;
        if (start.holdInputOpen) {
            options.closeInput = false;
            options.parent = [](RunningJob& job) {
                std::this_thread::sleep_for(1s);
                job.closeInput();
            };
        }
        const JobOutcome outcome = program(start.arguments, options);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_TRUE(std::regex_match(outcome.standardOutput, std::regex(start.output))) << outcome.standardOutput;
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.standardError, "");
    }
}

class EveryJobStarts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(serverIsUp()) << "run under scripts/with-test-pulse.sh"; }

    ScratchFolder scratch;
    TestDevice sink{TestDevice::Kind::sink, "Hostile start speakers"};
};

// A closed descriptor 0 would otherwise be the first file the helper opens (a model, a socket,
// the recording), read as input or never at end.
TEST_F(EveryJobStarts, WithStandardInputClosed)
{
    ASSERT_TRUE(sink.loaded());
    expectEach(everyJob(sink.name(), (scratch.path() / "closed.m4a").string(), true), [] { close(STDIN_FILENO); });
}

// libpulse sizes a 64 MiB shared-memory file and the model files are shared through memory files:
// under a small limit those writes fail, and the signal they raise must not end the process.
TEST_F(EveryJobStarts, UnderAFileSizeLimit)
{
    ASSERT_TRUE(sink.loaded());
    expectEach(everyJob(sink.name(), (scratch.path() / "limited.m4a").string(), false), [] {
        signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{256 << 10, 256 << 10};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
}

// A closed descriptor 1 would otherwise be the first file the helper opens, and its lines would
// be written into it: into the recording, say.
TEST_F(EveryJobStarts, WithStandardOutputClosedTheRecordingHoldsOnlyAudio)
{
    const std::string file = (scratch.path() / "quiet.m4a").string();
    JobOptions options;
    options.closeInput = false;
    options.beforeJob = [] { close(STDOUT_FILENO); };
    options.parent = [](RunningJob& job) {
        std::this_thread::sleep_for(1s);
        job.closeInput();
    };
    const JobOutcome outcome = program({"systemaudio", "--out", file}, options);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");
    std::ifstream recorded(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(recorded), {}};
    EXPECT_EQ(bytes.find(R"("kind")"), std::string::npos);
    EXPECT_EQ(tool("ffprobe", {"-v", "error", file}).exitStatus, 0);
}

}  // namespace
}  // namespace ostrel::testing::e2e
