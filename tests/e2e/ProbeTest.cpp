#include <gtest/gtest.h>

#include "support/ProgramRunner.hpp"

namespace ostrel::testing {
namespace {

struct ProbeCase {
    std::vector<std::string> arguments;
    std::string line;
    int exitStatus = 0;
};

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
    ::testing::Values(ProbeCase{{"probe"}, R"({"supported":true,"locale":"en-US","installed":true})"},
                      ProbeCase{{"probe", "--locale", "en_US"}, R"({"supported":true,"locale":"en-US","installed":true})"},
                      ProbeCase{{"probe", "--locale", "xx-XX", "--locale", "en-US"},
                                R"({"supported":true,"locale":"en-US","installed":true})"},
                      ProbeCase{{"probe", "--locale", "de-DE"},
                                R"({"error":"locale-unsupported","message":"No transcriber for the languages requested."})", 1},
                      ProbeCase{{"prepare"}, R"({"ok":true,"locale":"en-US","installed":true})"}));

}  // namespace
}  // namespace ostrel::testing
