#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "SpeechFixtures.hpp"
#include "support/CapturedLines.hpp"
#include "support/Librivox.hpp"
#include "support/Shell.hpp"

namespace ostrel::testing {
namespace {

constexpr uid_t nobody = 65534;

// Runs the program as an unprivileged user who may have no more than the given number of
// processes and threads, so that the threads the run starts fail from some point on. The user is
// shared with the rest of the machine, whose processes only make the limit tighter. The
// environment is added to the program's.
JobOutcome runWithThreadLimit(rlim_t processes, const std::vector<std::string>& arguments, JobOptions options = {},
                              const std::vector<std::pair<std::string, std::string>>& environment = {})
{
    options.timeout = std::chrono::minutes(2);
    JobOutcome outcome = runJob(
        [&] {
            for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
            // Dropped before the limit is set: at the switch of user the kernel checks the new
            // user's count against the limit, and would refuse the program itself.
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(125);
            const rlimit limit{processes, processes};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(126);
            std::vector<char*> argv{const_cast<char*>(OSTREL_EXECUTABLE)};
            for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(OSTREL_EXECUTABLE, argv.data());
            _exit(127);
        },
        options);
    recordProgramRun(OSTREL_EXECUTABLE, arguments, outcome);
    return outcome;
}

bool isFailureLine(const std::string& line)
{
    const nlohmann::ordered_json parsed = parsedLine(line);
    return keysOf(parsed) == std::vector<std::string>{"error", "message"} && parsed["error"] == "failed";
}

bool isDeviceChange(const std::string& line)
{
    const nlohmann::ordered_json parsed = parsedLine(line);
    if (!parsed.is_object() || !parsed.contains("kind")) return false;
    return parsed["kind"] == "added" || parsed["kind"] == "removed" || parsed["kind"] == "changed";
}

TEST(ThreadLimit, ARunThatCannotStartItsTimeLimitRefusesToRun)
{
    const JobOutcome outcome = runWithThreadLimit(1, {"probe", "--timeout", "1e-9"});
    EXPECT_EQ(outcome.standardOutput, R"({"error":"failed","message":"The time limit could not be set."})"
                                      "\n");
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.standardError, "");
}

// Whichever thread is the first that cannot start, the run ends as every run must: its result,
// or lines it had printed and one failure line, exit 1, and nothing on standard error. The
// recording and the watch get standard input already at its end, so they stop once started; a
// watch ends without a closing line.
TEST(ThreadLimit, EveryJobEndsWithItsResultOrOneFailureLineWhateverThreadCannotStart)
{
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the capped jobs took 398 s of the 600 s a test may take, and 436 s once
    // before: too near the limit to run there; the default and AddressSanitizer runs keep it.
    GTEST_SKIP() << "too slow under ThreadSanitizer for its limit";
#endif
    const std::string clip = librivoxPath("sense_and_sensibility_01_austen_64kb-0880");
    const std::string speech =
        outputOf("sox " + shellQuoted(clip) + " -t raw -r 16000 -c 1 -b 16 -e signed-integer -L -");
    ASSERT_FALSE(speech.empty());
    // The unprivileged user must be able to create the recording and to reach the sound server:
    // the test server's own socket is in a folder only its owner may enter, so it gets a second
    // one here that takes any client.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("ostrel-threads-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    const std::string socket = (folder / "pulse").string();
    const std::string module = outputOf("pactl load-module module-native-protocol-unix socket=" + socket +
                                        " auth-anonymous=1");
    ASSERT_FALSE(module.empty());
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"PULSE_SERVER", "unix:" + socket}, {"HOME", folder.string()}, {"XDG_RUNTIME_DIR", folder.string()}};
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        const char* resultStart;
    } jobs[] = {
        {"probe", {"probe"}, "", R"({"supported":true)"},
        {"file", {"transcribe", "--timeout", "100", clip}, "", R"({"text":)"},
        {"live", {"transcribe", "--stream"}, speech, R"({"kind":"done")"},
        {"live with a limit", {"transcribe", "--stream", "--timeout", "60"}, speech, R"({"kind":"done")"},
        {"recording", {"systemaudio", "--out", (folder / "recording.m4a").string()}, "", R"({"kind":"done")"},
        {"watch", {"devices", "watch"}, "", nullptr},
    };
    for (const auto& job : jobs) {
        for (rlim_t processes = 1; processes <= 8; ++processes) {
            SCOPED_TRACE(std::string(job.name) + ", " + std::to_string(processes) + " threads");
            const JobOutcome outcome =
                runWithThreadLimit(processes, job.arguments, {.standardInput = job.input}, environment);
            EXPECT_EQ(outcome.signal, 0);
            EXPECT_EQ(outcome.standardError, "");
            const std::vector<std::string> lines = outcome.lines();
            if (outcome.exitStatus == 0) {
                if (job.resultStart) {
                    EXPECT_TRUE(!lines.empty() && lines.back().starts_with(job.resultStart)) << outcome.standardOutput;
                } else {
                    // Tests running beside this one add and remove devices on the same server.
                    for (const std::string& line : lines) EXPECT_TRUE(isDeviceChange(line)) << outcome.standardOutput;
                }
            } else {
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(outcome.exitStatus, 1);
                EXPECT_TRUE(isFailureLine(lines.back())) << outcome.standardOutput;
                for (std::size_t index = 0; index + 1 < lines.size(); ++index)
                    EXPECT_FALSE(isFailureLine(lines[index])) << outcome.standardOutput;
            }
        }
    }
    runQuietly("pactl unload-module " + module);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ostrel::testing
