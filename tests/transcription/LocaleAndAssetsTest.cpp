/*
 * Checks how a language is chosen and how the probe and prepare jobs report it, against a
 * simulated platform. Locale resolution and the installed check are called directly, so their
 * results and the speech service's own call list can be read in the test. The two jobs run through
 * runJob, which hands back what they printed and their exit status. Where a job's speech calls
 * matter, a ChildJournal carries them out of the child process, whose memory the test can't see.
 */
#include <gtest/gtest.h>

#include "SimulatedPlatform.hpp"
#include "support/JobRunner.hpp"
#include "transcription/Locales.hpp"
#include "transcription/Transcription.hpp"

namespace ostrel {
namespace {

using platform::Locale;
using platform::SimAssetRequest;
using testing::ChildJournal;
using testing::JobOutcome;
using testing::SimulatedPlatform;

// The probe and prepare tests compare against the same two strings below, so both jobs must word
// these failures alike. The newline that ends the output is added at each comparison.
const std::string unavailableLine = R"({"error":"unavailable","message":"Speech recognition is not available on this Mac."})";
const std::string unsupportedLine =
    R"({"error":"locale-unsupported","message":"No transcriber for the languages requested."})";
const std::string installFailedLine = R"({"error":"failed","message":"Could not install the speech model."})";

std::vector<std::string> callsStartingWith(const std::vector<std::string>& calls, const std::string& prefix)
{
    std::vector<std::string> matching;
    for (const std::string& call : calls) {
        // With a start position of 0, rfind can match only at the very beginning, so a prefix that
        // turns up later in a call doesn't count.
        if (call.rfind(prefix, 0) == 0) matching.push_back(call);
    }
    return matching;
}

TEST(ResolveLocale, TheFirstSupportedIdentifierWinsAndLaterOnesAreNeverAsked)
{
    SimulatedPlatform simulated;
    simulated.speech.addSupportedLocale("de-DE", Locale{"de_DE"});
    simulated.speech.addSupportedLocale("fr-FR", Locale{"fr_FR"});

    // "xx-XX" has no entry and is passed over. "de-DE" answers, so "fr-FR" must not be asked
    // although it is supported too.
    const std::optional<Locale> locale = Transcription::resolveLocale(simulated.platform, {"xx-XX", "de-DE", "fr-FR"});
    ASSERT_TRUE(locale);
    // The framework's own value, not the string that was asked for.
    EXPECT_EQ(locale->identifier, "de_DE");
    EXPECT_EQ(callsStartingWith(simulated.speech.calls(), "supportedLocale"),
              (std::vector<std::string>{"supportedLocale xx-XX", "supportedLocale de-DE"}));
}

TEST(ResolveLocale, PassesIdentifiersUnchangedAndFindsNothingWhenNoneIsSupported)
{
    SimulatedPlatform simulated;
    simulated.speech.addSupportedLocale("en-US", Locale{"en_US"});

    // Near misses of the registered "en-US": one differs in case, one in its separator, and one
    // lacks the region. The journal check below shows that each reaches the framework as written,
    // without being normalised first.
    EXPECT_FALSE(Transcription::resolveLocale(simulated.platform, {"en-us", "en_US", "en"}));
    EXPECT_EQ(callsStartingWith(simulated.speech.calls(), "supportedLocale"),
              (std::vector<std::string>{"supportedLocale en-us", "supportedLocale en_US", "supportedLocale en"}));
    EXPECT_FALSE(Transcription::resolveLocale(simulated.platform, {}));
}

TEST(IsInstalled, ComparesBcp47IdentifiersExactly)
{
    struct Case {
        std::vector<Locale> installed;
        Locale locale;
        bool expected;
    };
    // Separators are evened out before comparing, so "en_US" equals "en-US", and the second row
    // needs a search past the first entry. Case still counts, and neither a shorter nor a longer
    // identifier passes as a match for "en_US".
    const Case cases[] = {
        {{Locale{"en_US"}}, Locale{"en-US"}, true},
        {{Locale{"de_DE"}, Locale{"en-US"}}, Locale{"en_US"}, true},
        {{Locale{"en_us"}}, Locale{"en_US"}, false},
        {{Locale{"en"}}, Locale{"en_US"}, false},
        {{Locale{"en_US_POSIX"}}, Locale{"en_US"}, false},
        {{}, Locale{"en_US"}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.locale.identifier + " among " + std::to_string(test.installed.size()));
        // A new platform for each row keeps one row's installed list from leaking into the next.
        SimulatedPlatform simulated;
        simulated.speech.setInstalledLocales(test.installed);
        EXPECT_EQ(Transcription::isInstalled(simulated.platform, test.locale), test.expected);
    }
}

TEST(Probe, ReportsTheFrameworksLocaleAndWhetherItsModelIsInstalled)
{
    for (const bool installed : {false, true}) {
        SimulatedPlatform simulated;
        simulated.supportEnglish(installed);
        const JobOutcome outcome = testing::runJob([&] { Transcription::probe(simulated.platform, {"en-US"}); });
        // The framework's locale is "en_US" here, but the job prints "en-US". The inner
        // parentheses are needed because + binds tighter than ?:.
        EXPECT_EQ(outcome.standardOutput, std::string(R"({"supported":true,"locale":"en-US","installed":)") +
                                              (installed ? "true" : "false") + "}\n");
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.standardError, "");
    }
}

TEST(Probe, FailsWhenUnavailableOrNothingRequestedIsSupported)
{
    struct Case {
        const char* name;
        bool available;
        std::vector<std::string> wanted;
        std::string line;
    };
    // English is supported and installed in every row, so the first two can fail only through
    // availability. The second row also fixes the order of the checks: an empty list on an
    // unavailable platform reports "unavailable", not "locale-unsupported".
    const Case cases[] = {
        {"unavailable, whatever is asked", false, {"en-US"}, unavailableLine},
        {"unavailable with an empty list", false, {}, unavailableLine},
        {"nothing supported", true, {"xx-XX", "en"}, unsupportedLine},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SimulatedPlatform simulated;
        simulated.supportEnglish(true);
        simulated.speech.setAvailable(test.available);
        const JobOutcome outcome = testing::runJob([&] { Transcription::probe(simulated.platform, test.wanted); });
        EXPECT_EQ(outcome.standardOutput, test.line + "\n");
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError, "");
    }
}

TEST(Prepare, InstallsTheModelThroughTheFrameworksRequestWithoutAskingWhatIsInstalled)
{
    struct Case {
        const char* name;
        SimAssetRequest request;
        bool modelAlreadyThere;
        std::string line;
        int status;
        std::vector<std::string> assetCalls;
    };
    const std::string okLine = R"({"ok":true,"locale":"en-US","installed":true})";
    // With nothing missing, the request is still made but no download follows, and the job
    // succeeds. The last row has the model installed and yet fails, because prepare goes by the
    // framework's request and not by the list of installed locales.
    const Case cases[] = {
        {"nothing missing", SimAssetRequest::none, true, okLine, 0, {"assetInstallationRequest en_US"}},
        {"download installs", SimAssetRequest::installs, false, okLine, 0,
         {"assetInstallationRequest en_US", "downloadAndInstall en_US"}},
        {"download fails", SimAssetRequest::downloadFails, false, installFailedLine, 1,
         {"assetInstallationRequest en_US", "downloadAndInstall en_US"}},
        {"request fails", SimAssetRequest::requestFails, true, installFailedLine, 1,
         {"assetInstallationRequest en_US"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SimulatedPlatform simulated;
        simulated.supportEnglish(test.modelAlreadyThere);
        simulated.speech.setAssetRequest(test.request);
        // Must exist before runJob: the child inherits the observer and the open file from this
        // object. Its destructor deletes the file, so the lines are read within the same
        // iteration.
        ChildJournal journal(simulated);
        const JobOutcome outcome = testing::runJob([&] { Transcription::prepare(simulated.platform, {"en-US"}); });
        EXPECT_EQ(outcome.standardOutput, test.line + "\n");
        EXPECT_EQ(outcome.exitStatus, test.status);
        EXPECT_EQ(outcome.standardError, "");

        const std::vector<std::string> calls = journal.lines();
        // One transcriber is made, for the framework's "en_US" and not for the "en-US" that was
        // asked for.
        EXPECT_EQ(callsStartingWith(calls, "makeTranscriber"), (std::vector<std::string>{"makeTranscriber en_US preset"}));
        // Requests are collected first and downloads added after them, which gives one list to
        // compare with the row's expected calls.
        std::vector<std::string> assetCalls = callsStartingWith(calls, "assetInstallationRequest");
        for (const std::string& call : callsStartingWith(calls, "downloadAndInstall")) assetCalls.push_back(call);
        EXPECT_EQ(assetCalls, test.assetCalls);
        EXPECT_TRUE(callsStartingWith(calls, "installedLocales").empty());
    }
}

TEST(Prepare, FailsLikeProbeBeforeTouchingAssets)
{
    for (const bool available : {false, true}) {
        SimulatedPlatform simulated;
        simulated.speech.setAvailable(available);
        // An install would succeed if the job got that far, so the failure must come from the
        // earlier checks. No locale is registered, which leaves "de-DE" unsupported once the
        // platform is available.
        simulated.speech.setAssetRequest(SimAssetRequest::installs);
        ChildJournal journal(simulated);
        const JobOutcome outcome = testing::runJob([&] { Transcription::prepare(simulated.platform, {"de-DE"}); });
        EXPECT_EQ(outcome.standardOutput, (available ? unsupportedLine : unavailableLine) + "\n");
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_TRUE(callsStartingWith(journal.lines(), "assetInstallationRequest").empty());
    }
}

}  // namespace
}  // namespace ostrel
