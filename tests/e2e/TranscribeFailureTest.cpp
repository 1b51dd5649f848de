#include <gtest/gtest.h>

#include <fstream>

#include "SpeechFixtures.hpp"
#include "support/Librivox.hpp"
#include "support/ScratchFolder.hpp"

namespace ostrel::testing {
namespace {

// What a file run given this path must answer.
struct FailureCase {
    std::string name;
    std::vector<std::string> options;
    // Makes the file in the scratch folder and returns its path; none for a live run.
    std::function<std::string(const ScratchFolder&)> file;
    std::string line;
};

void PrintTo(const FailureCase& failure, std::ostream* stream)
{
    *stream << failure.name;
}

const std::string unreadable = R"({"error":"bad-audio","message":"That recording could not be read."})";
const std::string empty = R"({"error":"bad-audio","message":"That recording is empty."})";
const std::string unsupported =
    R"({"error":"locale-unsupported","message":"No transcriber for the languages requested."})";

std::string textRenamedWav(const ScratchFolder& folder)
{
    const std::string path = folder.path("notes.wav");
    std::ofstream(path) << "These are meeting notes, not a recording.\n";
    return path;
}

std::string headerOnlyWav(const ScratchFolder& folder)
{
    const std::string path = folder.path("header-only.wav");
    writeSilentWav(path, 16000, 1, 0);
    return path;
}

std::string missingFile(const ScratchFolder& folder)
{
    return folder.path("never-recorded.wav");
}

std::string spokenClip(const ScratchFolder&)
{
    return librivoxPath("sense_and_sensibility_01_austen_64kb-0880");
}

class TranscribeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TranscribeFailure, PrintsOneErrorLineAndExits1)
{
    ScratchFolder folder;
    std::vector<std::string> arguments{"transcribe"};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    if (GetParam().file) arguments.push_back(GetParam().file(folder));
    const JobOutcome outcome = runTranscriber(arguments);
    EXPECT_EQ(outcome.standardOutput, GetParam().line + "\n");
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.standardError, "");
}

INSTANTIATE_TEST_SUITE_P(
    RealProgram, TranscribeFailure,
    ::testing::Values(FailureCase{"TextRenamedWav", {}, textRenamedWav, unreadable},
                      FailureCase{"HeaderOnlyWav", {}, headerOnlyWav, empty},
                      FailureCase{"MissingFile", {}, missingFile, unreadable},
                      FailureCase{"GermanForSpeech", {"--locale", "de-DE"}, spokenClip, unsupported},
                      // The language is refused before the file is looked at.
                      FailureCase{"GermanForMissingFile", {"--locale", "de-DE"}, missingFile, unsupported},
                      FailureCase{"GermanLive", {"--stream", "--locale", "de-DE"}, nullptr, unsupported}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::testing
