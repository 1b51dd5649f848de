#pragma once

#include <string>
#include <vector>

namespace ostrel::testing {

// The LibriVox recordings that ship with the engine's test data.
inline const std::string librivoxFolder = "/usr/share/pocketsphinx/test/data/librivox/";
// The clips by name (file name without extension), in their listed order.
std::vector<std::string> librivoxClips();
std::string librivoxPath(const std::string& clip);
// The reference transcript of one clip, without sentence markers.
std::string librivoxReference(const std::string& clip);

}  // namespace ostrel::testing
