#pragma once

// The locales a multilingual Whisper model serves: every language it has a token for, each with
// the regions a user would write. Identifiers are matched however they are spelled ("de_at",
// "DE-AT") and answered in canonical BCP 47 ("de-AT", "zh-Hans-CN"); a language alone finds its
// first locale ("de" is de-DE).

#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::models {

// The canonical locale equivalent to the given identifier, or none when no language of the model
// matches. englishOnly: the model knows English alone (the ".en" models).
std::optional<std::string> supportedWhisperLocale(const std::string& identifier, bool englishOnly);
// Every canonical locale served, in a fixed order.
std::vector<std::string> allWhisperLocales(bool englishOnly);
// The model's language code for a canonical locale ("zh-Hant-TW" -> "zh"), for its <|xx|> token.
std::string whisperLanguageOf(const std::string& canonicalLocale);

}  // namespace ostrel::platform::models
