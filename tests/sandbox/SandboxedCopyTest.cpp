/*
 * Runs two builds of the program, a full and a sandboxed one, on the same jobs and compares their
 * answers. The full copy serves as the control: where it succeeds and the sandboxed copy is
 * refused, the sandbox is the cause and not a bad input. Each fixture test works in its own
 * ScratchHome, which starts the programs and hands back their output lines, standard error and
 * exit status. Some runs also pass a hook that sets up the environment or a system call filter for
 * the program.
 */
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sandbox/ElfSection.hpp"
#include "sandbox/ScratchHome.hpp"
#include "support/Files.hpp"
#include "support/Librivox.hpp"
#include "support/LoopbackHub.hpp"
#include "support/TranscriptionTimeLimit.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

const std::string fullCopy = OSTREL_EXECUTABLE;
const std::string sandboxedCopy = OSTREL_SANDBOXED_EXECUTABLE;
const fs::path clip = librivoxPath("sense_and_sensibility_01_austen_64kb-0870");
const std::string unreadable = R"({"error":"bad-audio","message":"That recording could not be read."})";

// The result line without its wall-clock "ms", which differs from run to run.
std::string withoutTiming(const std::string& line)
{
    // For example, "ms":1234 and "ms":987 both become "ms":0, so two runs compare equal if nothing
    // else differs.
    return std::regex_replace(line, std::regex(R"("ms":[0-9]+)"), R"("ms":0)");
}

// The string under the key in a property list's top-level dictionary.
std::string plistString(const std::string& plist, const std::string& key)
{
    // Group 1 is the text between the string tags. A missing key gives an empty string, which then
    // fails the comparisons below.
    std::smatch match;
    const std::regex entry("<key>" + key + R"(</key>\s*<string>([^<]*)</string>)");
    return std::regex_search(plist, match, entry) ? match[1].str() : "";
}

TEST(BundleInformation, BothCopiesCarryTheSamePropertyList)
{
    const auto full = readElfSection(fullCopy, ".info_plist");
    const auto sandboxed = readElfSection(sandboxedCopy, ".info_plist");
    ASSERT_TRUE(full.has_value());
    ASSERT_TRUE(sandboxed.has_value());
    EXPECT_EQ(*full, *sandboxed);
    EXPECT_EQ(plistString(*full, "CFBundleIdentifier"), std::string(OSTREL_BUNDLE_PREFIX) + ".transcribe");
    EXPECT_EQ(plistString(*full, "CFBundleName"), "ostrel-transcribe");
    EXPECT_EQ(plistString(*full, "CFBundleInfoDictionaryVersion"), "6.0");
}

// Member order matters here: ownClip is computed from home, so home must be declared first. SetUp
// runs after both exist and puts a real file at that path.
class SandboxedCopy : public ::testing::Test {
protected:
    void SetUp() override { fs::copy_file(clip, ownClip); }

    ScratchHome home;
    // A copy the test's user owns: a user may hard-link only files of its own (protected_hardlinks),
    // as the application links its own recordings.
    const fs::path ownClip = home.root() / "clip.wav";
};

// The sandboxed copy gets the hard link and the full copy the original clip, so matching lines
// show that neither the link nor the sandbox changes the transcript.
TEST_F(SandboxedCopy, TranscribesAHardLinkInTheScratchFolderAsTheFullCopyDoes)
{
    fs::create_hard_link(ownClip, home.scratch() / "clip.wav");
    const std::string linked = (home.scratch() / "clip.wav").string();
    const JobOutcome sandboxed = home.run(sandboxedCopy, {"transcribe", "--timeout", generousTimeout, linked, "--segments"});
    const JobOutcome full = home.run(fullCopy, {"transcribe", "--timeout", generousTimeout, clip.string(), "--segments"});

    EXPECT_EQ(sandboxed.exitStatus, 0) << sandboxed.standardOutput;
    EXPECT_EQ(sandboxed.standardError, "");
    EXPECT_EQ(full.standardError, "");
    ASSERT_EQ(full.lines().size(), 1U);
    // Two empty transcripts would also be equal, so the full copy's line must not begin with an
    // empty text.
    EXPECT_NE(full.lines()[0].find(R"("text":"")"), 0U) << "the clip must give words: " << full.lines()[0];
    ASSERT_EQ(sandboxed.lines().size(), 1U);
    EXPECT_EQ(withoutTiming(sandboxed.lines()[0]), withoutTiming(full.lines()[0]));
}

// All four paths lead to the same audio, and the full copy must read each one, which rules out a
// mistyped path as the reason for a refusal. The symlink lies in the permitted folder but its
// target doesn't. The last case is a real hard link in a scratch folder, but in the one under the
// environment's HOME, so setting HOME must not move what the sandboxed copy may read.
TEST_F(SandboxedCopy, CannotReadAudioOutsideTheScratchFolder)
{
    const fs::path& outside = ownClip;
    fs::create_symlink(outside, home.scratch() / "symlink.wav");
    fs::create_hard_link(outside, scratchFolderIn(home.environmentHome()) / "clip.wav");
    const struct {
        const char* what;
        fs::path path;
    } cases[] = {
        {"the system's temporary folder", outside},
        {"a symlink in the scratch folder to a file outside it", home.scratch() / "symlink.wav"},
        {"a path that climbs out of the scratch folder", home.scratch() / ".." / ".." / ".." / ".." / ".." / ".." / "clip.wav"},
        {"the scratch folder under the environment's HOME", scratchFolderIn(home.environmentHome()) / "clip.wav"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.what);
        const JobOutcome sandboxed = home.run(sandboxedCopy, {"transcribe", example.path.string()});
        EXPECT_EQ(sandboxed.lines(), std::vector<std::string>{unreadable});
        EXPECT_EQ(sandboxed.exitStatus, 1);
        EXPECT_EQ(sandboxed.standardError, "");
        // The file itself is fine: the full copy reads it.
        const JobOutcome full = home.run(fullCopy, {"transcribe", "--timeout", generousTimeout, example.path.string()});
        EXPECT_EQ(full.exitStatus, 0);
    }
}

// The transcriber's copy reads the models the full copy fetched, and never fetches one itself.
TEST_F(SandboxedCopy, NeverDownloadsAModelButReadsTheInstalledOne)
{
    const char* tiny = std::getenv("OSTREL_TEST_WHISPER_TINY");
    ASSERT_TRUE(tiny != nullptr && *tiny != '\0') << "OSTREL_TEST_WHISPER_TINY names no model folder";
    // With the XDG variables gone, the configuration and the models fall back to .config and
    // .local/share under the test's home, where the paths below expect them. HF_HUB_OFFLINE left
    // set could stop the full copy's download.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HF_HUB_OFFLINE", "HF_TOKEN"}) unsetenv(name);
    fs::create_directories(home.home() / ".config/ostrel-transcribe");
    writeFile((home.home() / ".config/ostrel-transcribe/speech.conf").string(), "model = tiny\n");
    LoopbackHub hub(TestRepository::of("openai/whisper-tiny", tiny), {});
    // Points model downloads at the local hub, which keeps a list of requests, so an attempt by
    // the sandboxed copy would show up.
    setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
    const fs::path models = home.home() / ".local/share/ostrel-transcribe/models";

    // Has to run before the full copy installs the model. Only while the model is missing does the
    // sandboxed copy have a reason to download, and only then do the empty request list and the
    // absent .local folder prove anything.
    const JobOutcome refused = home.run(sandboxedCopy, {"prepare", "--locale", "de-DE"});
    EXPECT_EQ(refused.lines(), std::vector<std::string>{R"({"error":"failed","message":"Could not install the speech model."})"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardError, "");
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(home.home() / ".local"));

    const JobOutcome fetched = home.run(fullCopy, {"prepare", "--locale", "de-DE"});
    EXPECT_EQ(fetched.lines(), std::vector<std::string>{R"({"ok":true,"locale":"de-DE","installed":true})"});
    ASSERT_TRUE(fs::exists(models / "openai--whisper-tiny/model.safetensors"));
    // Now that the model is installed, the same sandboxed copy must report it as present, so the
    // refusal above was about fetching and not about reading.
    for (const char* job : {"probe", "prepare"}) {
        const JobOutcome found = home.run(sandboxedCopy, {job, "--locale", "de-DE"});
        EXPECT_EQ(found.exitStatus, 0) << job;
        EXPECT_EQ(found.standardError, "") << job;
        EXPECT_NE(found.standardOutput.find(R"("locale":"de-DE","installed":true})"), std::string::npos)
            << found.standardOutput;
    }
}

TEST_F(SandboxedCopy, RecordsNothingAndCreatesNoFile)
{
    // One path lies in the scratch folder and one outside it. The answer must be the same for
    // both, so it doesn't depend on where the output would go.
    for (const fs::path& out : {home.scratch() / "recording.m4a", home.root() / "recording.m4a"}) {
        SCOPED_TRACE(out.string());
        const JobOutcome outcome = home.run(sandboxedCopy, {"systemaudio", "--out", out.string()});
        EXPECT_EQ(outcome.exitStatus, 1) << outcome.standardOutput;
        ASSERT_EQ(outcome.lines().size(), 1U);
        EXPECT_EQ(outcome.lines()[0], R"({"error":"failed","message":"The audio tap could not be created."})");
        EXPECT_EQ(outcome.standardError, "");
        EXPECT_FALSE(fs::exists(out));
    }
}

// The transcriber's copy reaches no sound server, even one named in its environment: it lists no
// device and cannot change one.
TEST_F(SandboxedCopy, SeesNoAudioDeviceAndChangesNone)
{
    const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
    ASSERT_NE(runtime, nullptr) << "run the tests against the test PulseAudio server";
    const std::string server = std::string("unix:") + runtime + "/native";
    const auto naming = [&] { setenv("PULSE_SERVER", server.c_str(), 1); };

    // The full copy's listing has two uses: it gives a real device ID, so the later set command
    // can't fail for an unknown one, and it is the state to compare with at the end.
    const JobOutcome before = home.run(fullCopy, {"devices", "list"}, naming);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(before.standardOutput, match, std::regex(R"re(\{"id":"([0-9]+)","uid":"speakers")re")))
        << before.standardOutput;
    const std::string speakers = match[1].str();

    const JobOutcome list = home.run(sandboxedCopy, {"devices", "list"}, naming);
    // Seeing no devices is a successful answer with an empty list, not an error; only the attempt
    // to change one exits with 1.
    EXPECT_EQ(list.lines(), std::vector<std::string>{R"({"ok":true,"devices":[]})"});
    EXPECT_EQ(list.exitStatus, 0);
    EXPECT_EQ(list.standardError, "");

    const JobOutcome set = home.run(sandboxedCopy, {"devices", "set", "--id", speakers, "--volume", "0.25"}, naming);
    EXPECT_EQ(set.exitStatus, 1) << set.standardOutput;
    EXPECT_EQ(set.standardError, "");
    // Comparing the whole listing shows that neither the volume nor anything else it reports has
    // changed.
    EXPECT_EQ(home.run(fullCopy, {"devices", "list"}, naming).standardOutput, before.standardOutput);
}

// A kernel without Landlock, as seccomp makes it look: the copy runs no job unconfined.
void hideLandlock()
{
    // Loads the system call number and compares it with landlock_create_ruleset. On a match the
    // jump offset 0 goes on to the next statement, which fails the call with ENOSYS, as a kernel
    // lacking that call would. Otherwise the offset 1 skips that statement and the call is
    // allowed.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{sizeof program / sizeof program[0], program};
    // An unprivileged process may install a filter only after setting no-new-privileges. The
    // filter can't be removed and survives exec, so this belongs in the process that becomes the
    // program, not in the test itself.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        writeAll(STDERR_FILENO, "could not hide Landlock\n");
        // Leaves at once without exit handlers. Neither the status 125 nor the message fits what
        // the test expects, so a failed setup can't pass for a refusal.
        _exit(125);
    }
}

TEST_F(SandboxedCopy, RefusesEveryJobWhenItCannotBeConfined)
{
    fs::create_hard_link(ownClip, home.scratch() / "clip.wav");
    // The unknown option is included to show that the refusal comes before the arguments are
    // judged: it gets the same answer as the valid jobs.
    const std::vector<std::vector<std::string>> commands{
        {"transcribe", "--timeout", generousTimeout, (home.scratch() / "clip.wav").string()},
        {"probe"},
        {"devices", "list"},
        {"systemaudio", "--check"},
        {"--no-such-option"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        const JobOutcome outcome = home.run(sandboxedCopy, command, hideLandlock);
        EXPECT_EQ(outcome.lines(), std::vector<std::string>{
                                       R"({"error":"unsupported-os","message":"This system cannot sandbox the transcriber's copy."})"});
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError, "");
    }
    // The same filter leaves the full copy alone: the refusal is the sandbox's.
    EXPECT_EQ(home.run(fullCopy, commands[0], hideLandlock).exitStatus, 0);
}

}  // namespace
}  // namespace ostrel::testing
