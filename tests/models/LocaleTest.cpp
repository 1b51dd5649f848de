/*
 * Checks how locale spellings, Whisper language codes and model folder names map to one another.
 * Spellings from users or the system are read leniently and resolved to a listed locale, whereas
 * folder names are read strictly and gain no region. The full locale list is then run back through
 * these functions, so an entry that one of them does not recognise fails here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "platform/linux/models/LocaleIdentifier.hpp"
#include "platform/linux/models/WhisperLocales.hpp"

namespace ostrel::platform::models {
namespace {

// Case and underscores are normalised, and missing parts are filled in: zh becomes zh-Hans-CN,
// while zh-TW gets the script Hant from its region. Encodings, variants and extensions are
// dropped, so de_DE.UTF-8 gives de-DE. An unlisted region is refused and not replaced by the
// default: de resolves to de-DE, but de-US to nothing.
TEST(WhisperLocales, ResolvesSpellingsToCanonicalLocales)
{
    const struct {
        const char* spelled;
        const char* canonical;  // nullptr: not served
    } cases[] = {
        {"en-US", "en-US"},          {"en_us", "en-US"},          {"EN", "en-US"},
        {"en-GB", "en-GB"},          {"de", "de-DE"},             {"de_at", "de-AT"},
        {"DE-ch", "de-CH"},          {"de_DE.UTF-8", "de-DE"},    {"fr-CA", "fr-CA"},
        {"fr", "fr-FR"},             {"es-419", "es-419"},        {"es_MX", "es-MX"},
        {"pt", "pt-BR"},             {"pt-pt", "pt-PT"},          {"zh", "zh-Hans-CN"},
        {"zh-TW", "zh-Hant-TW"},     {"zh_Hant_TW", "zh-Hant-TW"}, {"zh-hant-tw", "zh-Hant-TW"},
        {"zh-Hant", "zh-Hant-TW"},   {"zh-HK", "zh-Hant-HK"},     {"zh-Hans-SG", "zh-Hans-SG"},
        {"sr", "sr-Cyrl-RS"},        {"sr-Latn", "sr-Latn-RS"},   {"sr_latn_rs", "sr-Latn-RS"},
        {"ja_JP", "ja-JP"},          {"ko", "ko-KR"},             {"ru-RU", "ru-RU"},
        {"ar", "ar-SA"},             {"ar-EG", "ar-EG"},          {"hi-IN", "hi-IN"},
        {"nb-NO", "nb-NO"},          {"no", "nb-NO"},             {"nn", "nn-NO"},
        {"jv", "jv-ID"},             {"jw", "jv-ID"},             {"iw-IL", "he-IL"},
        {"haw", "haw-US"},           {"fil", "fil-PH"},           {"tl", "tl-PH"},
        {"la", "la"},                {"ca-ES-valencia", "ca-ES"}, {"de-DE-u-co-phonebk", "de-DE"},
        {"az-AZ", "az-Latn-AZ"},     {"pa-PK", "pa-Arab-PK"},
        // A region the language is not listed for, a language Whisper lacks, or no locale at all.
        {"de-US", nullptr},          {"yue-HK", nullptr},         {"tlh", nullptr},
        {"x", nullptr},              {"", nullptr},               {"de-", nullptr},
        {"-DE", nullptr},            {"de--DE", nullptr},         {"zh-Hant-XX", nullptr},
        {"whisper", nullptr},        {"en-US-x", nullptr},        {"../en-US", nullptr},
    };
    for (const auto& c : cases) {
        // The second argument says whether the model is English-only; false asks for the
        // multilingual list.
        const std::optional<std::string> resolved = supportedWhisperLocale(c.spelled, false);
        if (c.canonical == nullptr)
            EXPECT_FALSE(resolved) << c.spelled << " -> " << resolved.value_or("");
        else
            EXPECT_EQ(resolved.value_or("none"), c.canonical) << c.spelled;
    }
}

TEST(WhisperLocales, EnglishOnlyModelsServeEnglishAlone)
{
    EXPECT_EQ(supportedWhisperLocale("en_AU", true).value_or("none"), "en-AU");
    EXPECT_FALSE(supportedWhisperLocale("de-DE", true));
    // Comparing three characters with the hyphen also rules out a bare en without a region.
    for (const std::string& locale : allWhisperLocales(true)) EXPECT_EQ(locale.substr(0, 3), "en-");
}

TEST(WhisperLocales, EveryLocaleIsCanonicalAndFindsItselfAndItsLanguage)
{
    const std::vector<std::string> locales = allWhisperLocales(false);
    std::set<std::string> languages;
    for (const std::string& locale : locales) {
        // A canonical locale must come back unchanged from both functions, or a folder named after
        // it would not be matched to the locale a request resolves to.
        EXPECT_EQ(localeOfFolderName(locale).value_or("none"), locale);
        EXPECT_EQ(supportedWhisperLocale(locale, false).value_or("none"), locale);
        EXPECT_FALSE(whisperLanguageOf(locale).empty()) << locale;
        languages.insert(whisperLanguageOf(locale));
    }
    // Every language of the multilingual models, none twice under two codes.
    EXPECT_EQ(languages.size(), 99u);
    EXPECT_EQ(whisperLanguageOf("zh-Hant-TW"), "zh");
    // Whisper's code can differ from the locale's language: jv-ID is passed to the model as jw,
    // and fil-PH as tl.
    EXPECT_EQ(whisperLanguageOf("jv-ID"), "jw");
    EXPECT_EQ(whisperLanguageOf("nb-NO"), "no");
    EXPECT_EQ(whisperLanguageOf("fil-PH"), "tl");
    // A bare language is not a listed locale and gives an empty code, although
    // supportedWhisperLocale resolves de to de-DE. Spellings therefore have to be resolved before
    // their language is asked for.
    EXPECT_EQ(whisperLanguageOf("de"), "");
}

// Stricter than resolving a spelling: fr stays fr without a region, and de-DE.UTF-8 and
// ca-ES-valencia, both accepted as spellings, are refused as folder names. This keeps other
// folders, such as openai--whisper-tiny or lost+found, from being taken for locales.
TEST(LocaleFolders, OnlyFoldersNamedAfterALocaleAreLocales)
{
    const struct {
        const char* name;
        const char* locale;
    } cases[] = {
        {"de-DE", "de-DE"},   {"de_de", "de-DE"},  {"zh-hant-tw", "zh-Hant-TW"}, {"fr", "fr"},
        {"es_419", "es-419"}, {"whisper", nullptr}, {"openai--whisper-tiny", nullptr},
        {".partial", nullptr}, {"de-DE.UTF-8", nullptr}, {"ca-ES-valencia", nullptr},
        {"x", nullptr},       {"de-DE-", nullptr},  {"lost+found", nullptr}, {"12-34", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> locale = localeOfFolderName(c.name);
        // A null locale in the table means that the name must be refused.
        if (c.locale == nullptr)
            EXPECT_FALSE(locale) << c.name;
        else
            EXPECT_EQ(locale.value_or("none"), c.locale) << c.name;
    }
}

}  // namespace
}  // namespace ostrel::platform::models
