/*
 * Puts a settings file in force for child programs by pointing XDG_CONFIG_HOME at a scratch
 * folder, and restores the old value on destruction. The variable belongs to the whole process, so
 * objects whose lives overlap must be destroyed in reverse order of creation. The suite-wide
 * default is one such object, created before the tests run and dropped after them.
 */
#include "support/SpeechSettingsFile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ostrel::testing {
namespace {

std::string modelFromEnvironment(const char* variable)
{
    const char* folder = std::getenv(variable);
    if (folder && *folder) return folder;
    // ADD_FAILURE marks the test failed without stopping it, so the caller still needs a path to
    // go on with.
    ADD_FAILURE() << variable << " names no Whisper model folder";
    return "/nonexistent-whisper-model";
}

class TinyWhisperByDefault : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* folder = std::getenv("OSTREL_TEST_WHISPER_TINY");
        if (folder && *folder) settings_ = std::make_unique<SpeechSettingsFile>("model = " + std::string(folder) + "\n");
    }
    void TearDown() override { settings_.reset(); }

private:
    std::unique_ptr<SpeechSettingsFile> settings_;
};

}  // namespace

// GoogleTest owns the environment from here on, and SetUp runs only once RUN_ALL_TESTS starts.
bool useTinyWhisperByDefault()
{
    ::testing::AddGlobalTestEnvironment(new TinyWhisperByDefault);
    return true;
}

std::string tinyWhisperModel()
{
    return modelFromEnvironment("OSTREL_TEST_WHISPER_TINY");
}

std::string baseWhisperModel()
{
    return modelFromEnvironment("OSTREL_TEST_WHISPER_BASE");
}

SpeechSettingsFile::SpeechSettingsFile(const std::string& lines)
{
    const std::filesystem::path folder = folder_.path() / "ostrel-transcribe";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "speech.conf") << lines;
    // Readable by every user: some tests run the program as another.
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
    // Copied before setenv, which may invalidate getenv's pointer; previous_ stays empty for an
    // unset variable, so the destructor unsets it again.
    if (const char* current = std::getenv("XDG_CONFIG_HOME")) previous_ = current;
    setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
}

SpeechSettingsFile::~SpeechSettingsFile()
{
    if (previous_) {
        setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace ostrel::testing
