#pragma once

// The jobs end the process with _exit after their last line. Inside a fuzzer that would end the
// fuzzing, so this harness replaces _exit: while an input runs, ending the process throws back to
// the harness with the status, and the lines written to standard output are kept for checking.

#include <functional>
#include <optional>
#include <string>

namespace ostrel::fuzz {

// Runs the work; the exit status it ended the process with, or no value when it returned.
std::optional<int> runUntilProcessEnds(const std::function<void()>& work);

// What the last run wrote to standard output.
std::string standardOutput();

}  // namespace ostrel::fuzz
