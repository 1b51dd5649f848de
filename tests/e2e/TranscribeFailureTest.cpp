#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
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

// Files that are not regular: reading a FIFO would wait for a writer, a device would never end.
std::string fifo(const ScratchFolder& folder)
{
    const std::string path = folder.path("recording.wav");
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
}

std::string socketFile(const ScratchFolder& folder)
{
    const std::string path = folder.path("recording.m4a");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listening, 1), 0);
    // Left open so that the path stays a live socket for the run.
    return path;
}

std::string zeroDevice(const ScratchFolder&)
{
    return "/dev/zero";
}

std::string folderItself(const ScratchFolder& folder)
{
    return folder.path("");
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
                      // No time limit: a run that waited on the file would hang the test, not pass.
                      FailureCase{"Fifo", {"--timeout", "0"}, fifo, unreadable},
                      FailureCase{"Socket", {"--timeout", "0"}, socketFile, unreadable},
                      FailureCase{"DevZero", {"--timeout", "0"}, zeroDevice, unreadable},
                      FailureCase{"Folder", {"--timeout", "0"}, folderItself, unreadable},
                      // Greenlandic: a language the speech model has no token for.
                      FailureCase{"GreenlandicForSpeech", {"--locale", "kl-GL"}, spokenClip, unsupported},
                      // The language is refused before the file is looked at.
                      FailureCase{"GreenlandicForMissingFile", {"--locale", "kl-GL"}, missingFile, unsupported},
                      FailureCase{"GreenlandicLive", {"--stream", "--locale", "kl-GL"}, nullptr, unsupported}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::testing
