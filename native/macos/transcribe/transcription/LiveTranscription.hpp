#pragma once

#include <string>
#include <vector>

#include "platform/Platform.hpp"

namespace ostrel {
class StreamFeeder;
}

// The live transcription of raw audio arriving on standard input.
namespace ostrel::Transcription {

[[noreturn]] void stream(const Platform& platform, const std::vector<std::string>& wanted);

// Feeds standard input to the feeder in chunks until end of input or a read error.
void pumpStandardInput(StreamFeeder& into);

}  // namespace ostrel::Transcription
