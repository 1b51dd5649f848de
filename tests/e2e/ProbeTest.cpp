#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/CapturedLines.hpp"
#include "support/Files.hpp"
#include "support/ProgramRunner.hpp"

namespace ostrel::testing {
namespace {

struct ProbeCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string line;
    int exitStatus = 0;
};

// ctest lists a parameterised case by what gtest prints for it: its name, not its bytes.
void PrintTo(const ProbeCase& test, std::ostream* out) { *out << test.name; }

class ProbeLines : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeLines, AnswerWithTheModelOnDisk)
{
    const JobOutcome outcome = runProgram(OSTREL_EXECUTABLE, GetParam().arguments);
    EXPECT_EQ(outcome.standardOutput, GetParam().line + "\n");
    EXPECT_EQ(outcome.exitStatus, GetParam().exitStatus);
    EXPECT_EQ(outcome.standardError, "");
}

INSTANTIATE_TEST_SUITE_P(
    RealSpeech, ProbeLines,
    ::testing::Values(
        ProbeCase{"probeDefault", {"probe"}, R"({"supported":true,"locale":"en-US","installed":true})"},
        ProbeCase{"probeUnderscoreForm", {"probe", "--locale", "en_US"},
                  R"({"supported":true,"locale":"en-US","installed":true})"},
        ProbeCase{"probeFirstSupported", {"probe", "--locale", "xx-XX", "--locale", "en-US"},
                  R"({"supported":true,"locale":"en-US","installed":true})"},
        ProbeCase{"probeOtherLanguage", {"probe", "--locale", "de_at"},
                  R"({"supported":true,"locale":"de-AT","installed":true})"},
        // Greenlandic: a language the speech model has no token for.
        ProbeCase{"probeUnsupported", {"probe", "--locale", "kl-GL"},
                  R"({"error":"locale-unsupported","message":"No transcriber for the languages requested."})", 1},
        ProbeCase{"prepareDefault", {"prepare"}, R"({"ok":true,"locale":"en-US","installed":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The schema check after the suites reads these records; a subset of tests that starts no
// program leaves none, so it is here that a run must be seen to be kept.
TEST(CapturedRuns, ARunOfTheProgramIsKeptWithItsTestArgumentsAndOutput)
{
    const JobOutcome outcome = runProgram(OSTREL_EXECUTABLE, {"probe", "--locale", "xx-XX"});
    const std::vector<std::string> records = linesOf(capturedRunsFile().string());
    ASSERT_FALSE(records.empty());
    const nlohmann::json kept = nlohmann::json::parse(records.back(), nullptr, false);
    EXPECT_EQ(kept.value("test", ""), "CapturedRuns.ARunOfTheProgramIsKeptWithItsTestArgumentsAndOutput");
    EXPECT_EQ(kept.value("program", ""), "ostrel-transcribe");
    EXPECT_EQ(kept["arguments"], nlohmann::json({"probe", "--locale", "xx-XX"}));
    EXPECT_EQ(kept.value("output", ""), outcome.standardOutput);
    EXPECT_EQ(kept.value("exitStatus", 0), 1);
    EXPECT_EQ(kept.value("validUtf8", false), true);
}

}  // namespace
}  // namespace ostrel::testing
