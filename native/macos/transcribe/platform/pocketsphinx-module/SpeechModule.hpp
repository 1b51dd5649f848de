#pragma once

// What the pocketsphinx module exports: one C function, found by name with dlsym, that makes the
// engine for the user whose home folder is given and names the folders its models are read from.
// The caller owns the result; null when it cannot be made. No other symbol is exported.

#include <string>
#include <vector>

#include "platform/SpeechRecognition.hpp"

extern "C" ostrel::platform::SpeechRecognition* ostrelMakePocketsphinxSpeech(
    const char* home, std::vector<std::string>* modelFolders) noexcept;

namespace ostrel::platform {

inline constexpr const char* kMakePocketsphinxSpeechSymbol = "ostrelMakePocketsphinxSpeech";
using MakePocketsphinxSpeech = decltype(&ostrelMakePocketsphinxSpeech);

}  // namespace ostrel::platform
