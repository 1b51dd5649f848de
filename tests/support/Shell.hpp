#pragma once

#include <string>

namespace ostrel::testing {

// Runs a shell command with both its outputs thrown away; true when it exits 0.
bool runQuietly(const std::string& command);
// Runs a shell command and returns what it wrote on standard output; its standard error is thrown away.
std::string outputOf(const std::string& command);
// A path or word as one shell word.
std::string shellQuoted(const std::string& text);

}  // namespace ostrel::testing
