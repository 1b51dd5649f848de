#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/Files.hpp"
#include "support/Librivox.hpp"
#include "support/ProgramRunner.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Text.hpp"
#include "support/WordErrors.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

const std::string executable = OSTREL_EXECUTABLE;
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

// Sets an environment variable for the programs this test starts, and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ModuleLoading, StartingTheProgramLoadsNoFfmpegLibrary)
{
    const auto libraries = loadedAtStart(executable);
    // The listing is real: the engine and the sound server's client are linked in.
    EXPECT_TRUE(libraries.contains("libpocketsphinx.so.3"));
    EXPECT_TRUE(libraries.contains("libpulse.so.0"));
    for (const auto& [name, path] : libraries) {
        for (const char* ffmpeg : {"libavformat", "libavcodec", "libavutil", "libswresample"}) {
            EXPECT_NE(name.rfind(ffmpeg, 0), 0U) << name << " is loaded at start: " << path;
        }
    }
}

TEST(ModuleLoading, TranscribesThroughTheModuleBesideTheProgram)
{
    const JobOutcome outcome = runProgram(executable, {"transcribe", librivoxPath(clip)});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardError, "");
    ASSERT_EQ(outcome.lines().size(), 1U) << outcome.standardOutput;
    std::smatch text;
    const std::string line = outcome.lines()[0];
    ASSERT_TRUE(std::regex_search(line, text, std::regex(R"re(^\{"text":"([^"]*)")re"))) << line;
    const WordErrors errors = wordErrors(wordsOf(librivoxReference(clip)), wordsOf(text[1].str()));
    EXPECT_LT(errors.percent(), 50.0) << line;
}

// An installation whose module is missing or damaged: the jobs that need audio files answer as
// for a file they cannot read, and nothing reaches standard error.
TEST(ModuleLoading, WithoutAUsableModuleNoRecordingCanBeRead)
{
    const std::string libstdcxx = loadedAtStart(executable).at("libstdc++.so.6");
    const struct {
        const char* what;
        // Prepares the folder and answers the program to run.
        std::function<std::string(const ScratchFolder&)> install;
    } cases[] = {
        {"a copy of the program with no module beside it",
         [](const ScratchFolder& folder) {
             fs::create_directories(folder.path("bin"));
             fs::copy_file(executable, folder.path("bin/ostrel-transcribe"));
             return folder.path("bin/ostrel-transcribe");
         }},
        {"a module that is not a shared object",
         [](const ScratchFolder& folder) {
             writeFile(folder.path(moduleFileName), "not a shared object\n");
             return executable;
         }},
        {"a shared object without the module's factory",
         [&](const ScratchFolder& folder) {
             fs::copy_file(libstdcxx, folder.path(moduleFileName));
             return executable;
         }},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.what);
        const ScratchFolder folder;
        const std::string program = example.install(folder);
        // The loader looks in LD_LIBRARY_PATH before the program's own run path.
        const ScopedEnvironment libraryPath("LD_LIBRARY_PATH", folder.path().string());

        const JobOutcome outcome = runProgram(program, {"transcribe", librivoxPath(clip)});
        EXPECT_EQ(outcome.lines(), std::vector<std::string>{unreadable});
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError, "");
        // The jobs that need no audio file still run.
        const JobOutcome probe = runProgram(program, {"probe"});
        EXPECT_EQ(probe.exitStatus, 0) << probe.standardOutput;
        EXPECT_EQ(probe.standardError, "");
    }
}

}  // namespace
}  // namespace ostrel::testing
