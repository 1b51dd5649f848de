#pragma once

// Locale identifiers as people and systems write them ("de_AT", "zh-hant-tw", "de_DE.UTF-8"),
// taken apart into the subtags a speech engine cares about and put together again in canonical
// BCP 47 case: language lower case, script title case, region upper case.

#include <optional>
#include <string>

namespace ostrel::platform::models {

struct LocaleSubtags {
    std::string language;  // two or three letters
    std::string script;    // four letters, or empty
    std::string region;    // two letters or three digits, or empty

    // "zh-Hant-TW", "de-AT", "la".
    std::string canonical() const;
};

// The language, script and region of an identifier written with '-' or '_' in any case. Variants,
// extensions ("-u-co-phonebk") and a POSIX codeset or modifier (".UTF-8", "@euro") are left
// out; none when the rest is not shaped like a locale.
std::optional<LocaleSubtags> parseLocaleIdentifier(const std::string& identifier);

// The canonical locale a folder is named after, or none: only language, script and region, with
// nothing left out, so "whisper", "openai--whisper-tiny" or ".partial" name no locale.
std::optional<std::string> localeOfFolderName(const std::string& name);

}  // namespace ostrel::platform::models
