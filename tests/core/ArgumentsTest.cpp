/*
 * Pins down how Arguments::parse turns a word list into settings, and how it rejects bad ones.
 * Accepted input is parsed in the test process and its fields are compared, mostly from tables
 * with one command line per row. Rejected input goes through runJob instead, where the test checks
 * the exit status and the exact output. The last test covers the text forms of the modes and
 * device flows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arguments/Arguments.hpp"
#include "support/JobRunner.hpp"

namespace ostrel {
namespace {

using Strings = std::vector<std::string>;

// An empty list is valid input and selects transcribe with no path, so parsing alone does not
// insist on a file.
TEST(Arguments, DefaultsWhenNothingIsGiven)
{
    const Arguments parsed = Arguments::parse({});
    EXPECT_EQ(parsed.mode, Arguments::Mode::transcribe);
    EXPECT_FALSE(parsed.path);
    EXPECT_TRUE(parsed.locales.empty());
    EXPECT_EQ(parsed.timeout, 30.0);
    // The flags are joined into one condition, so a failure here shows that some flag was set but
    // not which one.
    EXPECT_FALSE(parsed.timeoutWasGiven || parsed.wantsSegments || parsed.wantsStream || parsed.wantsCheck ||
                 parsed.wantsRequest);
    EXPECT_FALSE(parsed.outPath || parsed.excludePid || parsed.subcommand || parsed.deviceID || parsed.deviceUID ||
                 parsed.flow || parsed.volume || parsed.mute);
}

// A mode word counts only in first place and in exact case: "Probe" is taken as a path, and
// "devices" after "probe" is one too. Later positionals overwrite the path, so "a.wav", "devices",
// "list" ends with "list". Only in devices mode does the next word become the subcommand, and a
// single dash does not make an option, so "-x" is a path.
TEST(Arguments, ModeWordsAndPositionals)
{
    const struct {
        Strings arguments;
        Arguments::Mode mode;
        std::optional<std::string> path;
        std::optional<std::string> subcommand;
    } cases[] = {
        {{"/tmp/a.m4a"}, Arguments::Mode::transcribe, "/tmp/a.m4a", std::nullopt},
        {{"transcribe", "a.wav", "b.wav"}, Arguments::Mode::transcribe, "b.wav", std::nullopt},
        {{"devices", "list", "extra"}, Arguments::Mode::devices, "extra", "list"},
        {{"probe", "devices"}, Arguments::Mode::probe, "devices", std::nullopt},
        {{"Probe"}, Arguments::Mode::transcribe, "Probe", std::nullopt},
        {{"prepare"}, Arguments::Mode::prepare, std::nullopt, std::nullopt},
        {{"systemaudio", "-", "-x"}, Arguments::Mode::systemaudio, "-x", std::nullopt},
        {{"a.wav", "devices", "list"}, Arguments::Mode::transcribe, "list", std::nullopt},
    };
    for (const auto& [arguments, mode, path, subcommand] : cases) {
        const Arguments parsed = Arguments::parse(arguments);
        // Each row needs at least one argument, because front() labels the failures.
        EXPECT_EQ(parsed.mode, mode) << arguments.front();
        EXPECT_EQ(parsed.path, path) << arguments.front();
        EXPECT_EQ(parsed.subcommand, subcommand) << arguments.front();
    }
}

TEST(Arguments, OptionsTakeTheirValuesAndRepeatsOverwriteExceptLocales)
{
    // Every option appears in one call to show that they do not disturb each other. "+0042" must
    // read as decimal 42 despite its sign and leading zeros, and "0x1p-2" is a hexadecimal float,
    // 1 times 2 to the power -2, or 0.25. The second --volume replaces the first, whereas both
    // locales are kept in order.
    const Arguments parsed = Arguments::parse({"devices", "set", "--id", "+0042", "--uid", "--flow", "--flow",
                                               "capture", "--volume", "1", "--volume", "0x1p-2", "--mute", "false",
                                               "--exclude-pid", "+7", "--locale", "de-DE", "--locale", "fr-FR",
                                               "--segments", "--stream", "--stream", "--check", "--request",
                                               "--timeout", "2.5", "--out", "--stream"});
    EXPECT_EQ(parsed.subcommand, "set");
    EXPECT_EQ(parsed.deviceID, 42u);
    EXPECT_EQ(parsed.deviceUID, "--flow");  // a value may itself look like an option
    EXPECT_EQ(parsed.flow, DeviceFlow::capture);
    // Exact comparison works because 0.25 has an exact binary form.
    EXPECT_EQ(parsed.volume, 0.25f);
    EXPECT_EQ(parsed.mute, false);
    EXPECT_EQ(parsed.excludePid, 7);
    EXPECT_EQ(parsed.locales, (Strings{"de-DE", "fr-FR"}));
    EXPECT_TRUE(parsed.wantsSegments && parsed.wantsStream && parsed.wantsCheck && parsed.wantsRequest);
    EXPECT_EQ(parsed.timeout, 2.5);
    EXPECT_TRUE(parsed.timeoutWasGiven);
    // Earlier --stream words already set wantsStream here, so this line cannot show that the value
    // was not also read as a flag; the first row of the next table does that.
    EXPECT_EQ(parsed.outPath, "--stream");
}

// The timeout is lenient where other numbers are strict. Unreadable text such as "abc" or " 5"
// leaves the earlier value and timeoutWasGiven untouched, so "7" followed by "x" stays 7, while
// negative, NaN and overflowing values are taken as given. A trailing --out, --locale or --timeout
// without a value is ignored rather than refused.
TEST(Arguments, ValuesAtTheirLimitsAreAccepted)
{
    const struct {
        Strings arguments;
        // A predicate per row lets each one look at different fields, and lets the NaN row use
        // isnan, since NaN never equals itself.
        std::function<bool(const Arguments&)> holds;
    } cases[] = {
        {{"--out", "--stream"}, [](const Arguments& a) { return a.outPath == "--stream" && !a.wantsStream; }},
        {{"--timeout", "abc"}, [](const Arguments& a) { return a.timeout == 30.0 && !a.timeoutWasGiven; }},
        {{"--timeout", ""}, [](const Arguments& a) { return a.timeout == 30.0 && !a.timeoutWasGiven; }},
        {{"--timeout", " 5"}, [](const Arguments& a) { return !a.timeoutWasGiven; }},
        {{"--timeout", "0"}, [](const Arguments& a) { return a.timeout == 0.0 && a.timeoutWasGiven; }},
        {{"--timeout", "-3"}, [](const Arguments& a) { return a.timeout == -3.0 && a.timeoutWasGiven; }},
        {{"--timeout", "nan"}, [](const Arguments& a) { return std::isnan(a.timeout) && a.timeoutWasGiven; }},
        {{"--timeout", "1e400"}, [](const Arguments& a) { return std::isinf(a.timeout) && a.timeoutWasGiven; }},
        {{"--timeout", "7", "--timeout", "x"}, [](const Arguments& a) { return a.timeout == 7.0; }},
        {{"--volume", "0"}, [](const Arguments& a) { return a.volume == 0.0f; }},
        {{"--volume", "1e0"}, [](const Arguments& a) { return a.volume == 1.0f; }},
        {{"--mute", "true"}, [](const Arguments& a) { return a.mute == true; }},
        {{"--id", "0"}, [](const Arguments& a) { return a.deviceID == 0u; }},
        {{"--id", "4294967295"}, [](const Arguments& a) { return a.deviceID == 4294967295u; }},
        {{"--exclude-pid", "1"}, [](const Arguments& a) { return a.excludePid == 1; }},
        {{"--exclude-pid", "2147483647"}, [](const Arguments& a) { return a.excludePid == 2147483647; }},
        {{"--flow", "render"}, [](const Arguments& a) { return a.flow == DeviceFlow::render; }},
        {{"--out"}, [](const Arguments& a) { return !a.outPath; }},
        {{"--locale"}, [](const Arguments& a) { return a.locales.empty(); }},
        {{"--timeout"}, [](const Arguments& a) { return !a.timeoutWasGiven; }},
    };
    for (const auto& [arguments, holds] : cases) {
        std::string shown;
        for (const auto& argument : arguments) shown += argument + " ";
        EXPECT_TRUE(holds(Arguments::parse(arguments))) << shown;
    }
}

// The rows sit just outside the accepted limits: 4294967296 is one more than the largest id and
// 2147483648 one more than the largest process id. Zero is refused as a process id although it is
// a valid device id. Words are matched by exact case, so "Render", "TRUE" and "--Stream" all fail.
TEST(Arguments, MalformedOptionsFailWithTheirMessage)
{
    const std::string idMessage = "--id needs a device id, as devices list prints it.";
    const std::string uidMessage = "--uid needs a device uid, as devices list prints it.";
    const std::string volumeMessage = "--volume needs a number from 0 to 1.";
    const std::string pidMessage = "--exclude-pid needs a process id.";
    const struct {
        Strings arguments;
        std::string message;
    } cases[] = {
        {{"--id"}, idMessage},
        {{"--id", "4294967296"}, idMessage},
        {{"--id", "-1"}, idMessage},
        {{"--id", "12a"}, idMessage},
        {{"--id", ""}, idMessage},
        {{"--id", "+"}, idMessage},
        {{"--id", "99999999999999999999999"}, idMessage},
        {{"--uid"}, uidMessage},
        {{"--uid", ""}, uidMessage},
        {{"--flow", "Render"}, "--flow needs render or capture."},
        {{"--flow"}, "--flow needs render or capture."},
        {{"--volume", "1.01"}, volumeMessage},
        {{"--volume", "-0.1"}, volumeMessage},
        {{"--volume", "nan"}, volumeMessage},
        {{"--volume", "inf"}, volumeMessage},
        {{"--volume", "0.5x"}, volumeMessage},
        {{"--volume", " 0.5"}, volumeMessage},
        {{"--volume"}, volumeMessage},
        {{"--mute", "TRUE"}, "--mute needs true or false."},
        {{"--mute"}, "--mute needs true or false."},
        {{"--exclude-pid", "0"}, pidMessage},
        {{"--exclude-pid", "-5"}, pidMessage},
        {{"--exclude-pid", "2147483648"}, pidMessage},
        {{"--exclude-pid", "1.5"}, pidMessage},
        {{"--exclude-pid"}, pidMessage},
        {{"--"}, "Unknown option."},
        {{"probe", "--help"}, "Unknown option."},
        {{"--Stream"}, "Unknown option."},
        // The walk stops at the first malformed option.
        {{"--mute", "no", "--id", "x"}, "--mute needs true or false."},
        {{"--bogus", "--id", "x"}, "Unknown option."},
    };
    for (const auto& [arguments, message] : cases) {
        // Rejection is observed as a process exit with status 1, so the parse runs as a job whose
        // outcome can be inspected afterwards.
        const testing::JobOutcome outcome = testing::runJob([&arguments] {
            Arguments::parse(arguments);
            // Reached only if parse returns, that is, if it accepted the arguments; status 0 then
            // fails the check for 1 below.
            _exit(0);
        });
        // The whole output must match, including the final newline, so a second error report would
        // fail too. The message is pasted into the JSON unescaped, which holds as long as no
        // message in the table contains a quote or backslash.
        EXPECT_EQ(outcome.standardOutput, "{\"error\":\"bad-usage\",\"message\":\"" + message + "\"}\n")
            << arguments.front() << " " << (arguments.size() > 1 ? arguments[1] : "");
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError, "");
    }
}

// These strings are matched exactly; a word that names no flow, such as "input", gives nullopt
// instead of a default.
TEST(Arguments, RawValues)
{
    EXPECT_EQ(rawValue(Arguments::Mode::systemaudio), "systemaudio");
    EXPECT_EQ(rawValue(Arguments::Mode::devices), "devices");
    EXPECT_EQ(rawValue(DeviceFlow::render), "render");
    EXPECT_EQ(rawValue(DeviceFlow::capture), "capture");
    EXPECT_EQ(deviceFlowFromRawValue("capture"), DeviceFlow::capture);
    EXPECT_EQ(deviceFlowFromRawValue("input"), std::nullopt);
}

}  // namespace
}  // namespace ostrel
