#include "platform/linux/whisper/VoiceActivity.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::platform::whisper {
namespace {

// A voice is at least this far above the floor (about 10 dB)...
constexpr double aboveFloor = 3.0;
// ...and above -50 dBFS whatever the floor: digital silence has none.
constexpr double quietest = 0.003;
// How fast the floor rises through louder frames: about 1 % a frame, a doubling in 0.7 s.
constexpr double rise = 1.01;

}  // namespace

bool VoiceActivity::isVoice(std::span<const float> frame)
{
    if (frame.empty()) return false;
    double energy = 0;
    for (const float sample : frame) energy += double(sample) * sample;
    const double level = std::sqrt(energy / double(frame.size()));
    floor_ = std::min(level, floor_ * rise + 1e-6);
    return level > std::max(quietest, floor_ * aboveFloor);
}

}  // namespace ostrel::platform::whisper
