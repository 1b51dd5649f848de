#pragma once

// What the user chose for speech, from $XDG_CONFIG_HOME/ostrel-transcribe/speech.conf (default
// ~/.config/...): which engine, and which Whisper model serves files and live input. A missing
// or unreadable file, or a line it does not know, leaves the defaults.

#include <string>

namespace ostrel::platform::models {

enum class SpeechEngine { whisper, pocketsphinx };

// A Whisper model as the user names it: "tiny", "base" or "small" (the openai/whisper-* models on
// the hub), a hub repository "owner/name", or an absolute folder that already holds the files.
struct ModelChoice {
    std::string name;
};

struct SpeechSettings {
    SpeechEngine engine = SpeechEngine::whisper;
    ModelChoice fileModel{"base"};
    // The model live transcription uses; the file model unless the user or the engine picks another.
    ModelChoice liveModel{"base"};
    // Whether the user named the live model; when not, the engine may pick a lighter one.
    bool liveModelChosen = false;
};

// The model live input takes when the user named none: base for a file model heavier than base
// ("small" and up, the English-only ones keeping to English), which keeps up with real time on
// two cores where those do not; otherwise the file model itself, as a lighter one than base costs
// live input more accuracy than it may lose against a file.
ModelChoice automaticLiveModel(const ModelChoice& fileModel);

// homeDirectory: the user's home from the user database; the XDG variables are read from the
// environment and win when they hold an absolute path.
SpeechSettings readSpeechSettings(const std::string& homeDirectory);

}  // namespace ostrel::platform::models
