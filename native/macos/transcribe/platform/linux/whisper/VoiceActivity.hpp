#pragma once

// Whether a 10 ms frame of live input holds a voice, from its energy against the noise floor the
// input has shown so far: the floor follows quiet stretches at once and louder ones slowly, so
// that speech does not raise it but a noisier room does.

#include <span>

namespace ostrel::platform::whisper {

class VoiceActivity {
public:
    bool isVoice(std::span<const float> frame);

private:
    // Starts at -60 dBFS, a quiet room.
    double floor_ = 0.001;
};

}  // namespace ostrel::platform::whisper
