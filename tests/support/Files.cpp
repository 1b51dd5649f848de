/*
 * Small file and folder helpers for tests that throw no error for a missing path but give back an
 * empty result.
 */
#include "support/Files.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace ostrel::testing {

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    // A last line without a line feed is kept, and a final line feed adds no empty line.
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code passed, a folder that cannot be opened gives the end iterator and the
    // loop is skipped.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace ostrel::testing
