/*
 * Maps what a user calls a language or locale to one the model serves, and that locale to the
 * model's language code. One table feeds it all through forEachLocale: supportedWhisperLocale
 * stops at the first match, allWhisperLocales walks to the end, and whisperLanguageOf looks a
 * locale up exactly. Table order therefore decides both the answer to an incomplete identifier and
 * the order of the full list.
 */
#include "platform/linux/models/WhisperLocales.hpp"

#include <array>
#include <string_view>

#include "platform/linux/models/LocaleIdentifier.hpp"

namespace ostrel::platform::models {
namespace {

// The languages of the multilingual models in the models' own order (English first), each with
// the locales a user would name for it, its most common one first: that is the one a language
// alone stands for.
struct Language {
    // The model's own code, which can differ from the language in the locales beside it: "no" goes
    // with nb-NO and "jw" with jv-ID.
    std::string_view whisperCode;
    std::string_view locales;  // canonical identifiers, separated by spaces
};

// A new entry needs single spaces between its locales, also where a text is split over two
// literals: without the space after es-SV, "es-SVes-NI" would be one locale. Moving a locale to
// the front of its entry makes it the answer for the bare language.
constexpr Language languages[] = {
    {"en", "en-US en-GB en-AU en-CA en-IN en-IE en-NZ en-ZA en-SG en-PH en-NG en-KE en-HK en-MY en-PK en-JM"},
    {"zh", "zh-Hans-CN zh-Hant-TW zh-Hant-HK zh-Hans-SG zh-Hant-MO"},
    {"de", "de-DE de-AT de-CH de-LU de-LI de-BE"},
    {"es", "es-ES es-MX es-US es-AR es-CO es-CL es-PE es-VE es-EC es-GT es-CU es-BO es-DO es-HN es-PY es-SV "
           "es-NI es-CR es-PR es-PA es-UY es-GQ es-419"},
    {"ru", "ru-RU ru-BY ru-KZ ru-KG ru-UA"},
    {"ko", "ko-KR"},
    {"fr", "fr-FR fr-CA fr-BE fr-CH fr-LU fr-MC fr-SN fr-CI fr-CM fr-CD"},
    {"ja", "ja-JP"},
    {"pt", "pt-BR pt-PT pt-AO pt-MZ"},
    {"tr", "tr-TR tr-CY"},
    {"pl", "pl-PL"},
    {"ca", "ca-ES ca-AD"},
    {"nl", "nl-NL nl-BE nl-SR"},
    {"ar", "ar-SA ar-EG ar-AE ar-DZ ar-MA ar-TN ar-IQ ar-JO ar-KW ar-LB ar-LY ar-OM ar-QA ar-SY ar-YE ar-BH "
           "ar-PS ar-SD ar-001"},
    {"sv", "sv-SE sv-FI"},
    {"it", "it-IT it-CH"},
    {"id", "id-ID"},
    {"hi", "hi-IN"},
    {"fi", "fi-FI"},
    {"vi", "vi-VN"},
    {"he", "he-IL"},
    {"uk", "uk-UA"},
    {"el", "el-GR el-CY"},
    {"ms", "ms-MY ms-SG ms-BN"},
    {"cs", "cs-CZ"},
    {"ro", "ro-RO ro-MD"},
    {"da", "da-DK"},
    {"hu", "hu-HU"},
    {"ta", "ta-IN ta-LK ta-SG ta-MY"},
    // Whisper's "no" is Norwegian Bokmål, which BCP 47 names nb.
    {"no", "nb-NO"},
    {"th", "th-TH"},
    {"ur", "ur-PK ur-IN"},
    {"hr", "hr-HR hr-BA"},
    {"bg", "bg-BG"},
    {"lt", "lt-LT"},
    {"la", "la"},
    {"mi", "mi-NZ"},
    {"ml", "ml-IN"},
    {"cy", "cy-GB"},
    {"sk", "sk-SK"},
    {"te", "te-IN"},
    {"fa", "fa-IR fa-AF"},
    {"lv", "lv-LV"},
    {"bn", "bn-BD bn-IN"},
    {"sr", "sr-Cyrl-RS sr-Latn-RS sr-Cyrl-BA sr-Latn-BA sr-Cyrl-ME sr-Latn-ME"},
    {"az", "az-Latn-AZ az-Cyrl-AZ"},
    {"sl", "sl-SI"},
    {"kn", "kn-IN"},
    {"et", "et-EE"},
    {"mk", "mk-MK"},
    {"br", "br-FR"},
    {"eu", "eu-ES eu-FR"},
    {"is", "is-IS"},
    {"hy", "hy-AM"},
    {"ne", "ne-NP ne-IN"},
    {"mn", "mn-MN"},
    {"bs", "bs-Latn-BA bs-Cyrl-BA"},
    {"kk", "kk-KZ"},
    {"sq", "sq-AL sq-XK sq-MK"},
    {"sw", "sw-KE sw-TZ sw-UG"},
    {"gl", "gl-ES"},
    {"mr", "mr-IN"},
    {"pa", "pa-Guru-IN pa-Arab-PK"},
    {"si", "si-LK"},
    {"km", "km-KH"},
    {"sn", "sn-ZW"},
    {"yo", "yo-NG yo-BJ"},
    {"so", "so-SO so-DJ so-ET so-KE"},
    {"af", "af-ZA af-NA"},
    {"oc", "oc-FR"},
    {"ka", "ka-GE"},
    {"be", "be-BY"},
    {"tg", "tg-TJ"},
    {"sd", "sd-PK sd-IN"},
    {"gu", "gu-IN"},
    {"am", "am-ET"},
    {"yi", "yi"},
    {"lo", "lo-LA"},
    {"uz", "uz-Latn-UZ uz-Cyrl-UZ uz-Arab-AF"},
    {"fo", "fo-FO fo-DK"},
    {"ht", "ht-HT"},
    {"ps", "ps-AF ps-PK"},
    {"tk", "tk-TM"},
    {"nn", "nn-NO"},
    {"mt", "mt-MT"},
    {"sa", "sa-IN"},
    {"lb", "lb-LU"},
    {"my", "my-MM"},
    {"bo", "bo-CN bo-IN"},
    // Filipino is written as Tagalog; both names are in use.
    {"tl", "tl-PH fil-PH"},
    {"mg", "mg-MG"},
    {"as", "as-IN"},
    {"tt", "tt-RU"},
    {"haw", "haw-US"},
    {"ln", "ln-CD ln-CG ln-AO ln-CF"},
    {"ha", "ha-NG ha-NE ha-GH"},
    {"ba", "ba-RU"},
    // Whisper writes Javanese "jw"; BCP 47 names it jv.
    {"jw", "jv-ID"},
    {"su", "su-ID"},
};

// Language subtags BCP 47 has replaced, and Whisper's own spellings.
std::string_view preferredLanguage(std::string_view language)
{
    // The right side has to be the spelling used in the table's locales, not the model's code:
    // "no" becomes "nb" to find nb-NO, and whisperLanguageOf turns that back into "no".
    constexpr std::array<std::array<std::string_view, 2>, 6> aliases{{
        {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"no", "nb"}, {"mo", "ro"},
    }};
    for (const auto& [old, preferred] : aliases) {
        if (language == old) return preferred;
    }
    return language;
}

// Calls visit with each locale and its model code in table order until visit returns true, which
// ends the whole walk and not just the current language. The views passed point into the table's
// literals, so they stay valid after the call. With englishOnly, the entries for other languages
// are skipped.
template <typename Visit>
void forEachLocale(bool englishOnly, Visit visit)
{
    for (const Language& language : languages) {
        if (englishOnly && language.whisperCode != "en") continue;
        std::string_view rest = language.locales;
        while (!rest.empty()) {
            const std::size_t space = rest.find(' ');
            const std::string_view locale = rest.substr(0, space);
            if (visit(locale, language.whisperCode)) return;
            // At the last locale find gives npos: substr has then taken the whole rest, and an
            // empty rest ends the loop. In "de-DE de-AT" the space is at 5, so the next locale
            // starts at 6.
            rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        }
    }
}

// The first locale served that agrees with every subtag the caller gave.
std::optional<std::string> firstMatching(const LocaleSubtags& wanted, bool englishOnly)
{
    std::optional<std::string> found;
    forEachLocale(englishOnly, [&](std::string_view locale, std::string_view) {
        // The result is used without a test, so parseLocaleIdentifier has to accept every locale
        // in the table.
        const std::optional<LocaleSubtags> served = parseLocaleIdentifier(std::string(locale));
        if (served->language != wanted.language) return false;
        if (!wanted.script.empty() && served->script != wanted.script) return false;
        // A subtag left out matches anything, one given must be equal. "zh-TW" passes over
        // zh-Hans-CN for its region and finds zh-Hant-TW, while "de-FR" finds nothing, as no
        // German entry has that region.
        if (!wanted.region.empty() && served->region != wanted.region) return false;
        found = std::string(locale);
        return true;
    });
    return found;
}

}  // namespace

std::optional<std::string> supportedWhisperLocale(const std::string& identifier, bool englishOnly)
{
    std::optional<LocaleSubtags> wanted = parseLocaleIdentifier(identifier);
    if (!wanted) return std::nullopt;
    // Replaced before matching, since the table's locales carry only the current spellings: "iw"
    // would otherwise miss he-IL.
    wanted->language = std::string(preferredLanguage(wanted->language));
    return firstMatching(*wanted, englishOnly);
}

std::vector<std::string> allWhisperLocales(bool englishOnly)
{
    std::vector<std::string> locales;
    forEachLocale(englishOnly, [&](std::string_view locale, std::string_view) {
        locales.emplace_back(locale);
        // Never stops the walk, so the whole table is collected, starting with en-US.
        return false;
    });
    return locales;
}

// Compares the text exactly, so it needs a locale as supportedWhisperLocale returns it. "de-AT"
// gives "de", but "de_at" or a bare "de" gives an empty string.
std::string whisperLanguageOf(const std::string& canonicalLocale)
{
    std::string code;
    forEachLocale(false, [&](std::string_view locale, std::string_view whisperCode) {
        if (locale != canonicalLocale) return false;
        code = std::string(whisperCode);
        return true;
    });
    return code;
}

}  // namespace ostrel::platform::models
