#include <gtest/gtest.h>

#include "SpeechFixtures.hpp"
#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Shell.hpp"

namespace ostrel::testing {
namespace {

using platform::Locale;
using platform::PocketsphinxSpeechRecognition;

class LocalesAndAssets : public SilentTest {};

TEST_F(LocalesAndAssets, EnglishFormsResolveToTheModelsLocaleAndOthersToNone)
{
    PocketsphinxSpeechRecognition recognition;
    const struct {
        const char* asked;
        bool supported;
    } cases[] = {
        {"en-US", true}, {"en_US", true}, {"en-us", true}, {"en", true},     {"EN_us", true},
        {"En", true},    {"en-GB", false}, {"de-DE", false}, {"", false}, {"english", false},
        {"en-US-x", false},
    };
    for (const auto& entry : cases) {
        const std::optional<Locale> locale = recognition.supportedLocale({entry.asked});
        EXPECT_EQ(locale.has_value(), entry.supported) << entry.asked;
        if (locale) {
            EXPECT_EQ(locale->bcp47Identifier(), "en-US") << entry.asked;
        }
    }
}

TEST_F(LocalesAndAssets, InstalledModelIsAvailableAndNeedsNoInstallation)
{
    PocketsphinxSpeechRecognition recognition;
    EXPECT_TRUE(recognition.isAvailable());
    const std::vector<Locale> installed = recognition.installedLocales();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].bcp47Identifier(), "en-US");
    const platform::AssetInstallationAnswer answer = recognition.assetInstallationRequest({});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.request, nullptr);
    const std::optional<platform::AudioFormat> format = recognition.bestAvailableAudioFormat({});
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(*format, *platform::AudioFormat::make(platform::SampleType::int16, 16000, 1, true));
}

TEST_F(LocalesAndAssets, MissingModelIsUnavailableAndItsInstallationFails)
{
    ScratchFolder folder;
    PocketsphinxSpeechRecognition recognition(folder.path("no-model"));
    EXPECT_FALSE(recognition.isAvailable());
    EXPECT_TRUE(recognition.installedLocales().empty());
    EXPECT_TRUE(recognition.supportedLocale({"en-US"}).has_value());
    platform::AssetInstallationAnswer answer = recognition.assetInstallationRequest({});
    EXPECT_TRUE(answer.ok);
    ASSERT_NE(answer.request, nullptr);
    EXPECT_FALSE(answer.request->downloadAndInstall());
}

TEST_F(LocalesAndAssets, ModelWithAPartMissingIsNotInstalled)
{
    ScratchFolder folder;
    const std::string copy = folder.path("model");
    ASSERT_TRUE(runQuietly(std::string("cp -r ") + PocketsphinxSpeechRecognition::defaultModelRoot + " " + copy +
                           " && rm " + copy + "/en-us/means"));
    PocketsphinxSpeechRecognition recognition(copy);
    EXPECT_TRUE(recognition.installedLocales().empty());
    EXPECT_FALSE(recognition.isAvailable());
    EXPECT_NE(recognition.assetInstallationRequest({}).request, nullptr);
}

}  // namespace
}  // namespace ostrel::testing
