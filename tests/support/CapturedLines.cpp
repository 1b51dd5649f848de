/*
 * Turns each finished run of the program under test into one JSON record and appends it to a file
 * named after this process's id. Runs of programs with another name are dropped first; the rest
 * are stored with the running test's name and a check of the output's encoding. A lock keeps
 * threads of one process from mixing lines, and the file per process does the same between test
 * processes.
 */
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

bool isValidUtf8(const std::string& text)
{
    try {
        // A plain dump() throws type_error on bytes that are not UTF-8, so serialising the text is
        // the whole check. It has to run on the raw output, because the record itself is written
        // with bad bytes replaced.
        static_cast<void>(nlohmann::json(text).dump());
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

}  // namespace

void recordProgramRun(const std::string& program, const std::vector<std::string>& arguments, const JobOutcome& outcome)
{
    if (!isTheProgram(program)) return;
    const nlohmann::json run = {{"test", currentTestName()},
                                {"program", std::filesystem::path(program).filename().string()},
                                {"arguments", arguments},
                                {"exitStatus", outcome.exitStatus},
                                {"signal", outcome.signal},
                                {"timedOut", outcome.timedOut},
                                {"output", outcome.standardOutput},
                                {"validUtf8", isValidUtf8(outcome.standardOutput)}};
    // Arguments a test gives may hold any bytes; the checker is told about the output's own.
    const std::string record = run.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    static std::mutex fileLock;
    std::lock_guard lock(fileLock);
    const std::filesystem::path file = capturedRunsFile();
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::ofstream(file, std::ios::app) << record << '\n';
}

std::filesystem::path capturedRunsFile()
{
    return std::filesystem::path(OSTREL_CAPTURED_LINES_DIR) / (std::to_string(getpid()) + ".jsonl");
}

}  // namespace ostrel::testing
