#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/CapturedLines.hpp"
#include "support/Librivox.hpp"
#include "support/ProgramRunner.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Shell.hpp"
#include "support/SpeechSettingsFile.hpp"
#include "support/TranscriptionTimeLimit.hpp"

namespace ostrel::testing {
namespace {

// Both the mount point that runWithModels covers and the source the tests copy from. The copying
// runs outside the namespace, so it sees the installed model.
const std::string systemModel = "/usr/share/pocketsphinx/model/en-us";
const std::string notInstalled =
    R"({"error":"model-not-installed","message":"The speech model has not been installed yet."})";

// Runs the program in a private mount namespace where the system model folder shows `model` and
// the home folder of the password database (root's, inside the namespace) shows `home`.
JobOutcome runWithModels(const std::string& executable, const std::string& model, const std::string& home,
                         const std::vector<std::string>& arguments)
{
    // The && chain starts the program only once both mounts are in place, so a failed mount cannot
    // turn into a run against the real model or home.
    std::string command = "mount --bind '" + model + "' " + systemModel + " && mount --bind '" + home +
                          "' /root && exec '" + executable + "'";
    // Single quotes keep spaces within one argument; an apostrophe in an argument or path would
    // end the quoting early.
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    // Being mapped to root in a new user namespace is what lets an ordinary user call mount here.
    const JobOutcome outcome = runProgram("/usr/bin/unshare", {"--map-root-user", "--mount", "/bin/sh", "-c", command},
                                          {.timeout = generousWait});
    // The wrapper hides the program from the capture; its lines are the program's own.
    recordProgramRun(executable, arguments, outcome);
    return outcome;
}

// The states of pocketsphinx's models, for a user whose settings choose that engine.
class ModelStates : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runQuietly("mkdir -p " + folder.path("empty") + " " + folder.path("home")));
        clip = librivoxPath("sense_and_sensibility_01_austen_64kb-0880");
    }

    // Pairs runs[i] with lines[i] by index and without a bounds check, so `lines` needs at least
    // as many entries as `runs`.
    void expectLines(const std::string& model, const std::vector<std::vector<std::string>>& runs,
                     const std::vector<std::string>& lines)
    {
        for (std::size_t index = 0; index < runs.size(); ++index) {
            const JobOutcome outcome = runWithModels(OSTREL_EXECUTABLE, model, folder.path("home"), runs[index]);
            EXPECT_EQ(outcome.standardOutput, lines[index] + "\n") << runs[index][0];
            // The exit status follows from the expected line: one with an "error" key must come
            // with 1, any other with 0.
            EXPECT_EQ(outcome.exitStatus, lines[index].find("\"error\"") == std::string::npos ? 0 : 1) << runs[index][0];
            EXPECT_EQ(outcome.standardError, "") << runs[index][0];
        }
    }

    SpeechSettingsFile pocketsphinx{"engine = pocketsphinx\n"};
    ScratchFolder folder;
    std::string clip;
};

TEST_F(ModelStates, HiddenModelIsSupportedButNotInstalled)
{
    // The last run names a recording that does not exist and still expects the not-installed
    // answer, so the model has to be checked before the file.
    expectLines(folder.path("empty"),
                {{"probe"}, {"prepare"}, {"transcribe", clip}, {"transcribe", "--stream"}, {"transcribe", "/no/such/file"}},
                {R"({"supported":true,"locale":"en-US","installed":false})",
                 R"({"error":"failed","message":"Could not install the speech model."})", notInstalled, notInstalled,
                 notInstalled});
}

TEST_F(ModelStates, DamagedModelEndsWithAFailureLine)
{
    // One of each kind of damage in each part the engine reads; unchecked, each of these crashes,
    // aborts or exits the engine while it loads, or leaves it reading past its buffers later.
    const struct {
        const char* name;
        // A shell command run inside the damaged copy, hence the relative paths. With bs=1, seek
        // is a byte offset, and conv=notrunc keeps the rest of the file: printf '\11' with seek=19
        // changes just the byte at offset 19 to 9.
        const char* damage;
    } cases[] = {
        {"mdef cut in half", "truncate -s 1479588 en-us/mdef"},
        {"mdef phones overwritten", "printf '\\377\\177\\0\\1' | dd of=en-us/mdef bs=1 seek=2000000 conv=notrunc"},
        {"means without its checksum", "truncate -s -4 en-us/means"},
        {"sendump header string too long", "printf '\\240\\17\\0\\0' | dd of=en-us/sendump bs=1 seek=34 conv=notrunc"},
        {"feature parameters for other streams", "echo '-feat 1s_c_d' > en-us/feat.params"},
        {"language model order beyond the engine's", "printf '\\11' | dd of=en-us.lm.bin bs=1 seek=19 conv=notrunc"},
        {"language model cut in its n-grams", "truncate -s 20000000 en-us.lm.bin"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Every case reuses this path, so the old copy is removed first; cp -r into an existing
        // folder would nest the new copy inside it.
        const std::string damaged = folder.path("damaged");
        ASSERT_TRUE(runQuietly("rm -rf " + damaged + " && cp -r " + systemModel + " " + damaged + " && cd " + damaged +
                               " && " + entry.damage));
        // The files are all there, so the model counts as installed until it is used.
        expectLines(damaged, {{"probe"}, {"transcribe", clip}, {"transcribe", "--stream"}},
                    {R"({"supported":true,"locale":"en-US","installed":true})",
                     R"({"error":"failed","message":"That recording could not be transcribed."})",
                     R"({"error":"failed","message":"Live transcription could not be started."})"});
    }
}

TEST_F(ModelStates, ModelUnpackedIntoTheUserFolderIsFoundByBothCopies)
{
    // A user adds a locale by unpacking a model into a folder named after it.
    const std::string home = folder.path("home");
    // Only the folder name says German: the files are the system's English model, which is why the
    // English clip below can still be recognised under de-DE.
    const std::string german = home + "/.local/share/ostrel-transcribe/models/de-DE";
    const std::string scratch = home + "/Library/Application Support/Ostrel/helper-scratch/transcriber";
    ASSERT_TRUE(runQuietly("mkdir -p " + german + " '" + scratch + "' && cp -r " + systemModel + "/. " + german +
                           " && cp " + clip + " '" + scratch + "/clip.wav'"));
    const std::string sandboxed =
        (std::filesystem::path(OSTREL_EXECUTABLE).parent_path() / "ostrel-transcribe-sandboxed").string();
    for (const std::string& executable : {std::string(OSTREL_EXECUTABLE), sandboxed}) {
        SCOPED_TRACE(executable);
        // A bare "de" must resolve to the unpacked de-DE, while the default en-US stays not
        // installed because the system folder is covered by the empty one.
        const JobOutcome probe = runWithModels(executable, folder.path("empty"), home, {"probe", "--locale", "de"});
        EXPECT_EQ(probe.standardOutput, R"({"supported":true,"locale":"de-DE","installed":true})" "\n");
        const JobOutcome english = runWithModels(executable, folder.path("empty"), home, {"probe"});
        EXPECT_EQ(english.standardOutput, R"({"supported":true,"locale":"en-US","installed":false})" "\n");
        // Inside the namespace the home folder is seen as /root, so the host prefix and its slash
        // are cut off: /tmp/x/home/Library becomes /root/Library.
        const JobOutcome file = runWithModels(executable, folder.path("empty"), home,
                                              {"transcribe", "/root/" + scratch.substr(home.size() + 1) + "/clip.wav",
                                               "--locale", "de-DE", "--timeout", generousTimeout});
        // Two words of the clip are enough to show that speech was recognised, without tying the
        // test to an exact transcript.
        EXPECT_NE(file.standardOutput.find("young man"), std::string::npos) << file.standardOutput;
        EXPECT_NE(file.standardOutput.find(R"("locale":"de-DE")"), std::string::npos) << file.standardOutput;
        EXPECT_EQ(file.standardError, "");
    }
}

}  // namespace
}  // namespace ostrel::testing
