#pragma once

#include <string>
#include <vector>

namespace ostrel::testing {

// The four-character types of the file's top-level MPEG-4 boxes, in order.
std::vector<std::string> topLevelBoxes(const std::string& path);

// True when the file holds movie fragments ("moof"), as a recording does until it is finished.
bool isFragmented(const std::string& path);

}  // namespace ostrel::testing
