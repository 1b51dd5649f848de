#include "platform/linux/whisper/ShortenedWindows.hpp"

#include <algorithm>

namespace ostrel::platform::whisper {

void ShortenedWindows::encode(std::span<const float> window)
{
    const auto lastSound = std::find_if(window.rbegin(), window.rend(), [](float sample) { return sample != 0.0f; });
    const std::size_t sound = window.size() - std::size_t(lastSound - window.rbegin());
    // The encoder reads its frames in pairs.
    const std::size_t pair = 2 * samplesPerFrame;
    windows_.encode(window.first(std::min(window.size(), (sound + margin_ + pair - 1) / pair * pair)));
}

}  // namespace ostrel::platform::whisper
