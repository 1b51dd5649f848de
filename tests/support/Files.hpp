#pragma once

#include <string>
#include <vector>

namespace ostrel::testing {

// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file's contents with the bytes.
void writeFile(const std::string& path, const std::string& bytes);
// The file's lines without their line feeds; none when it does not exist.
std::vector<std::string> linesOf(const std::string& path);
// The names of everything in the folder, sorted; none when it cannot be read.
std::vector<std::string> namesIn(const std::string& folder);

}  // namespace ostrel::testing
