// Any identifier resolves to nothing or to a locale the table serves, which resolves to itself
// and has a language token; any folder name is no locale or a canonical one that reads the same.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/models/LocaleIdentifier.hpp"
#include "platform/linux/models/WhisperLocales.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace ostrel::platform::models;
    static const std::vector<std::string> served = allWhisperLocales(false);
    const std::string identifier(reinterpret_cast<const char*>(data), size);
    for (const bool englishOnly : {false, true}) {
        const std::optional<std::string> locale = supportedWhisperLocale(identifier, englishOnly);
        if (!locale) continue;
        if (std::find(served.begin(), served.end(), *locale) == served.end()) std::abort();
        if (supportedWhisperLocale(*locale, englishOnly) != locale || whisperLanguageOf(*locale).empty()) std::abort();
        if (englishOnly && locale->rfind("en-", 0) != 0) std::abort();
    }
    if (const std::optional<std::string> folder = localeOfFolderName(identifier)) {
        const bool plain = std::all_of(folder->begin(), folder->end(),
                                       [](unsigned char c) { return std::isalnum(c) || c == '-'; });
        if (!plain || localeOfFolderName(*folder) != folder) std::abort();
    }
    return 0;
}
