#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/Files.hpp"
#include "support/Librivox.hpp"
#include "support/ProgramRunner.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Text.hpp"
#include "support/TranscriptionTimeLimit.hpp"
#include "support/WordErrors.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

const std::string executable = OSTREL_EXECUTABLE;
// Where the install puts the module, from the installation's root.
const fs::path moduleFolder = "lib/ostrel-transcribe";
const std::string moduleFileName = "libostrel-audiofiles-ffmpeg.so";
const std::string clip = "sense_and_sensibility_01_austen_64kb-0870";
const std::string unreadable = R"({"error":"bad-audio","message":"That recording could not be read."})";

// Every shared library the dynamic loader maps to start the program, by file name, as ldd lists
// them: dependencies of dependencies included.
std::map<std::string, std::string> loadedAtStart(const std::string& program)
{
    const JobOutcome listing = runProgram("/usr/bin/ldd", {program});
    EXPECT_EQ(listing.exitStatus, 0) << listing.standardOutput << listing.standardError;
    std::map<std::string, std::string> libraries;
    const std::regex entry(R"(^\s*(\S+) => (\S+) \(0x[0-9a-f]+\)$)");
    for (const std::string& line : listing.lines()) {
        std::smatch match;
        if (std::regex_match(line, match, entry)) libraries[match[1].str()] = match[2].str();
    }
    return libraries;
}

// FFmpeg and pocketsphinx come with their modules, and with pocketsphinx the system's BLAS, which
// would otherwise start with every run (and, as OpenBLAS 0.3.29, hang it under a tight cap).
TEST(ModuleLoading, StartingTheProgramLoadsNeitherFfmpegNorPocketsphinxNorABlas)
{
    const auto libraries = loadedAtStart(executable);
    // The listing is real: the sound server's client is linked in.
    EXPECT_TRUE(libraries.contains("libpulse.so.0"));
    for (const auto& [name, path] : libraries) {
        for (const char* left : {"libavformat", "libavcodec", "libavutil", "libswresample", "libpocketsphinx",
                                 "libsphinxbase", "libblas", "liblapack", "libopenblas", "libblis"}) {
            EXPECT_NE(name.rfind(left, 0), 0U) << name << " is loaded at start: " << path;
        }
    }
}

TEST(ModuleLoading, TranscribesAClipThroughTheModule)
{
    const std::vector<std::string> arguments{"transcribe", "--timeout", generousTimeout, librivoxPath(clip)};
    const JobOutcome outcome = runProgram(executable, arguments, {.timeout = generousWait});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardError, "");
    ASSERT_EQ(outcome.lines().size(), 1U) << outcome.standardOutput;
    std::smatch text;
    const std::string line = outcome.lines()[0];
    ASSERT_TRUE(std::regex_search(line, text, std::regex(R"re(^\{"text":"([^"]*)")re"))) << line;
    const WordErrors errors = wordErrors(wordsOf(librivoxReference(clip)), wordsOf(text[1].str()));
    EXPECT_LT(errors.percent(), 50.0) << line;
}

// A copy of the program in an installation of its own, laid out as the install lays it out, with
// whatever the test puts where its module belongs: the module is found from the program's own
// folder, and without a usable one the jobs that need audio files answer as for a file they
// cannot read, with nothing on standard error, while the other jobs still run.
TEST(ModuleLoading, ARelocatedCopyUsesTheModuleOfItsOwnInstallation)
{
    const fs::path builtModule = fs::path(executable).parent_path() / ".." / moduleFolder / moduleFileName;
    const std::string libstdcxx = loadedAtStart(executable).at("libstdc++.so.6");
    const struct {
        const char* what;
        // Puts the module in place, if any.
        std::function<void(const fs::path& module)> install;
        int exitStatus;
    } cases[] = {
        {"the built module", [&](const fs::path& module) { fs::copy_file(builtModule, module); }, 0},
        {"no module", [](const fs::path&) {}, 1},
        {"a module that is not a shared object",
         [](const fs::path& module) { writeFile(module.string(), "not a shared object\n"); }, 1},
        {"a shared object without the module's factory",
         [&](const fs::path& module) { fs::copy_file(libstdcxx, module); }, 1},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.what);
        const ScratchFolder installation;
        const fs::path program = installation.path() / "bin" / "ostrel-transcribe";
        fs::create_directories(program.parent_path());
        fs::create_directories(installation.path() / moduleFolder);
        fs::copy_file(executable, program);
        example.install(installation.path() / moduleFolder / moduleFileName);

        const std::vector<std::string> arguments{"transcribe", "--timeout", generousTimeout, librivoxPath(clip)};
        const JobOutcome outcome = runProgram(program.string(), arguments, {.timeout = generousWait});
        EXPECT_EQ(outcome.exitStatus, example.exitStatus) << outcome.standardOutput;
        EXPECT_EQ(outcome.standardError, "");
        ASSERT_EQ(outcome.lines().size(), 1U) << outcome.standardOutput;
        if (example.exitStatus == 0) {
            EXPECT_EQ(outcome.lines()[0].rfind(R"({"text":")", 0), 0U) << outcome.standardOutput;
        } else {
            EXPECT_EQ(outcome.lines()[0], unreadable);
        }
        const JobOutcome probe = runProgram(program.string(), {"probe"});
        EXPECT_EQ(probe.exitStatus, 0) << probe.standardOutput;
        EXPECT_EQ(probe.standardError, "");
    }
}

}  // namespace
}  // namespace ostrel::testing
