#pragma once

#include <string>
#include <vector>

#include "platform/Platform.hpp"

// The jobs that ask about the speech model itself.
namespace ostrel::Transcription {

// Whether a requested locale is supported, and as which locale, and whether its model is installed.
[[noreturn]] void probe(const Platform& platform, const std::vector<std::string>& wanted);
// Installs the model of the first supported requested locale, if the framework says it is missing.
[[noreturn]] void prepare(const Platform& platform, const std::vector<std::string>& wanted);

}  // namespace ostrel::Transcription
