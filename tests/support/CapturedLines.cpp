#include "support/CapturedLines.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

namespace ostrel::testing {

namespace {

bool isTheProgram(const std::string& program)
{
    return std::filesystem::path(program).filename().string().starts_with("ostrel-transcribe");
}

std::string currentTestName()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? std::string(test->test_suite_name()) + "." + test->name() : "";
}

}  // namespace

void recordProgramRun(const std::string& program, const std::vector<std::string>& arguments, const JobOutcome& outcome)
{
    if (!isTheProgram(program)) return;
    nlohmann::json run = {{"test", currentTestName()},
                          {"program", std::filesystem::path(program).filename().string()},
                          {"arguments", arguments},
                          {"exitStatus", outcome.exitStatus},
                          {"signal", outcome.signal},
                          {"timedOut", outcome.timedOut},
                          {"output", outcome.standardOutput},
                          {"validUtf8", true}};
    std::string record;
    try {
        record = run.dump();
    } catch (const nlohmann::json::type_error&) {
        // The checker reports the run; the replaced bytes show where the output went wrong.
        run["validUtf8"] = false;
        record = run.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    static std::mutex fileLock;
    std::lock_guard lock(fileLock);
    const std::filesystem::path folder = OSTREL_CAPTURED_LINES_DIR;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::ofstream(folder / (std::to_string(getpid()) + ".jsonl"), std::ios::app) << record << '\n';
}

}  // namespace ostrel::testing
