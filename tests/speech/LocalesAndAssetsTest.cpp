/*
 * Checks which locales the recogniser offers, which of them count as installed, and what happens
 * when model files are absent, incomplete or damaged. Most tests build a model folder in a scratch
 * folder with shell commands, point a recogniser at it, and compare its answers about locales and
 * installation with what a transcription then does. Supported, installed and loadable are separate
 * states here: a locale can be supported without files, and a model can count as installed and
 * still fail to load.
 */
#include <gtest/gtest.h>

#include "SpeechFixtures.hpp"
#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"
#include "support/ScratchFolder.hpp"
#include "support/Librivox.hpp"
#include "support/Shell.hpp"

namespace ostrel::testing {
namespace {

using platform::Locale;
using platform::PocketsphinxSpeechRecognition;

class LocalesAndAssets : public SilentTest {};

TEST_F(LocalesAndAssets, EnglishFormsResolveToTheModelsLocaleAndOthersToNone)
{
    PocketsphinxSpeechRecognition recognition;
    // Case is ignored and "_" reads as "-", so "EN_us" matches, and the bare language "en" is
    // enough. Another region such as "en-GB", or an extra part as in "en-US-x", does not fall back
    // to en-US.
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
            // However it was asked for, the locale comes back in one spelling.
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
    // ok with a null request means that there is nothing to install. A missing model also answers
    // ok, but with a request.
    EXPECT_EQ(answer.request, nullptr);
    const std::optional<platform::AudioFormat> format = recognition.bestAvailableAudioFormat({});
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(*format, *platform::AudioFormat::make(platform::SampleType::int16, 16000, 1, true));
}

TEST_F(LocalesAndAssets, MissingModelIsSupportedButNotInstalledAndCannotBeInstalled)
{
    ScratchFolder folder;
    // The last argument keeps the user models folder inside the scratch folder, so models the user
    // has installed cannot influence the result.
    PocketsphinxSpeechRecognition recognition(folder.path("no-model"), 1, folder.path("models"));
    EXPECT_TRUE(recognition.isAvailable());
    EXPECT_TRUE(recognition.installedLocales().empty());
    ASSERT_TRUE(recognition.supportedLocale({"en-US"}).has_value());
    std::shared_ptr<platform::SpeechTranscriber> transcriber = recognition.makeTranscriber(presetSettings());
    platform::AssetInstallationAnswer answer = recognition.assetInstallationRequest({transcriber});
    EXPECT_TRUE(answer.ok);
    ASSERT_NE(answer.request, nullptr);
    // The request exists so that the caller learns something is missing, but carrying it out
    // fails, and the transcription below fails as well.
    EXPECT_FALSE(answer.request->downloadAndInstall());
    EXPECT_FALSE(transcribeFile(recognition, librivoxPath("sense_and_sensibility_01_austen_64kb-0880"), presetSettings())
                     .analyzed);
}

TEST_F(LocalesAndAssets, ModelWithAPartMissingIsNotInstalled)
{
    ScratchFolder folder;
    const std::string copy = folder.path("model");
    // One part from each area: two files of the acoustic model, the language model and the
    // dictionary. Losing any single one must be enough to make the model not installed.
    for (const char* part : {"en-us/means", "en-us/noisedict", "en-us.lm.bin", "cmudict-en-us.dict"}) {
        // The old copy is removed first. Otherwise cp -r would put the model inside the existing
        // folder, and the part deleted in the previous round would still be missing.
        ASSERT_TRUE(runQuietly(std::string("rm -rf ") + copy + " && cp -r " + PocketsphinxSpeechRecognition::defaultModelRoot +
                               " " + copy + " && rm " + copy + "/" + part));
        PocketsphinxSpeechRecognition recognition(copy, 1);
        EXPECT_TRUE(recognition.installedLocales().empty()) << part;
        EXPECT_NE(recognition.assetInstallationRequest({recognition.makeTranscriber(presetSettings())}).request, nullptr)
            << part;
    }
}

TEST_F(LocalesAndAssets, DamagedModelFailsTheAnalysisWithoutEndingTheProcess)
{
    // Each of these ends the engine's own loader with a crash, an abort or exit(1). Overwritten
    // parts get the same bytes every run, so a case that passes once passes always.
    const struct {
        const char* name;
        // Shell command run inside the copied model folder. The dd cases write 64 bytes at offsets
        // 200 to 263, and conv=notrunc keeps the rest of the file and its size, so just the
        // contents are wrong.
        const char* damage;
    } cases[] = {
        {"mdef cut in half", "truncate -s 1479588 en-us/mdef"},
        {"means overwritten", "head -c 64 /dev/zero | tr '\\0' '\\245' | dd of=en-us/means bs=1 seek=200 conv=notrunc"},
        {"sendump overwritten", "head -c 64 /dev/zero | tr '\\0' '\\245' | dd of=en-us/sendump bs=1 seek=200 conv=notrunc"},
        {"transition matrices cut", "truncate -s 100 en-us/transition_matrices"},
    };
    for (const auto& entry : cases) {
        // A new folder for each case, so that damage from one does not carry over to the next.
        ScratchFolder folder;
        const std::string copy = folder.path("model");
        ASSERT_TRUE(runQuietly(std::string("cp -r ") + PocketsphinxSpeechRecognition::defaultModelRoot + " " + copy +
                               " && cd " + copy + " && " + entry.damage));
        PocketsphinxSpeechRecognition recognition(copy, 1);
        // The files are all there: the model counts as installed until it is loaded.
        EXPECT_EQ(recognition.installedLocales().size(), 1u) << entry.name;
        const Transcript file =
            transcribeFile(recognition, librivoxPath("sense_and_sensibility_01_austen_64kb-0880"), presetSettings());
        EXPECT_FALSE(file.analyzed) << entry.name;
        // The same recogniser is asked again, now for live analysis: the failure has to show when
        // preparing, before any audio arrives, and a failed load must not leave it looking usable.
        std::shared_ptr<platform::SpeechTranscriber> live = recognition.makeTranscriber(volatileSettings());
        EXPECT_FALSE(recognition.makeAnalyzer({live})->prepareToAnalyze(std::nullopt)) << entry.name;
    }
}

TEST_F(LocalesAndAssets, UserModelsFolderAddsLocalesWithTheSameLayout)
{
    ScratchFolder folder;
    const std::string models = folder.path("models");
    const std::string root = PocketsphinxSpeechRecognition::defaultModelRoot;
    // A locale is a folder named after it; an incomplete one is supported but not installed, and
    // a stray file or a name that is no locale (Whisper's models and downloads share the folder) is ignored.
    ASSERT_TRUE(runQuietly("mkdir -p " + models + "/de_DE " + models + "/fr-FR " + models + "/zh-hant-tw " + models +
                           "/'not a locale' " + models + "/openai--whisper-tiny " + models + "/.openai--whisper-tiny.partial " +
                           models + "/whisper && cp -r " +
                           root + "/en-us " + root + "/en-us.lm.bin " + root + "/cmudict-en-us.dict " + models +
                           "/de_DE/ && touch " + models + "/README"));
    // The system model path leads nowhere, so en-US is still supported but does not count as
    // installed, and whatever is installed must come from the models folder.
    PocketsphinxSpeechRecognition recognition(folder.path("no-system-model"), 1, models);
    const struct {
        const char* asked;
        const char* locale;  // none: unsupported
    } cases[] = {{"de-DE", "de-DE"}, {"de_de", "de-DE"}, {"de", "de-DE"}, {"fr-FR", "fr-FR"},
                 {"en-US", "en-US"}, {"zh-Hant-TW", "zh-Hant-TW"}, {"not a locale", nullptr}, {"it-IT", nullptr},
                 {"openai--whisper-tiny", nullptr}, {"whisper", nullptr}, {".openai--whisper-tiny.partial", nullptr}};
    // Folder names are normalised like requests: "de_DE" is reported as "de-DE" and "zh-hant-tw"
    // as "zh-Hant-TW".
    for (const auto& entry : cases) {
        const std::optional<Locale> locale = recognition.supportedLocale({entry.asked});
        EXPECT_EQ(locale.has_value(), entry.locale != nullptr) << entry.asked;
        // EXPECT_EQ above does not stop the test, so both sides are checked before entry.locale,
        // which may be null, is compared.
        if (locale && entry.locale) {
            EXPECT_EQ(locale->bcp47Identifier(), entry.locale) << entry.asked;
        }
    }
    const std::vector<Locale> installed = recognition.installedLocales();
    // de_DE is the one folder that received model files; fr-FR and zh-hant-tw are empty.
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].bcp47Identifier(), "de-DE");

    platform::TranscriberSettings german = presetSettings();
    // The files under de_DE are copies of the English model. Hearing "young" in an English clip
    // therefore shows that the request for German reached the model in that folder.
    german.locale = {"de-DE"};
    const Transcript transcript =
        transcribeFile(recognition, librivoxPath("sense_and_sensibility_01_austen_64kb-0880"), german);
    EXPECT_TRUE(transcript.analyzed);
    EXPECT_NE(transcript.text().find("young"), std::string::npos) << transcript.text();
}

TEST_F(LocalesAndAssets, UserModelsFolderFollowsTheHomeFolder)
{
    EXPECT_EQ(PocketsphinxSpeechRecognition::userModelsFolder("/home/ann"), "/home/ann/.local/share/ostrel-transcribe/models");
    // A trailing slash must not double the separator, and "/" itself yields a path with a single
    // leading slash.
    EXPECT_EQ(PocketsphinxSpeechRecognition::userModelsFolder("/home/ann/"), "/home/ann/.local/share/ostrel-transcribe/models");
    EXPECT_EQ(PocketsphinxSpeechRecognition::userModelsFolder("/"), "/.local/share/ostrel-transcribe/models");
    // An empty or relative home gives an empty path, so no folder is derived from the current
    // directory.
    EXPECT_EQ(PocketsphinxSpeechRecognition::userModelsFolder(""), "");
    EXPECT_EQ(PocketsphinxSpeechRecognition::userModelsFolder("home/ann"), "");
}

}  // namespace
}  // namespace ostrel::testing
