/*
 * Drives the program's device commands from end to end against a running sound server, using sinks
 * and sources that the tests load themselves. Each change is checked from two sides: pactl tells
 * what the server now holds, and a fresh "devices list" run tells what the program reports for the
 * same device. The answers of get and set are compared byte for byte with that listed entry, so
 * the listing is the reference for the output format. Failures are expected as one JSON error line
 * on standard output with exit status 1 and an empty standard error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "PulseFixtures.hpp"

namespace ostrel::testing::e2e {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The listed entry of one side of one device, as the program printed it, or null.
ordered_json listedEntry(const std::string& uid, const std::string& flow)
{
    const JobOutcome listed = program({"devices", "list"});
    // With exceptions turned off, output that is not JSON parses to a discarded value, which is
    // not an object, so the caller gets null instead of a throw. The ordered type keeps the keys
    // as printed, which lets dump() give back the same text for the byte comparisons.
    const ordered_json line = ordered_json::parse(listed.standardOutput, nullptr, false);
    if (!line.is_object()) return nullptr;
    for (const auto& entry : line["devices"])
        if (entry["uid"] == uid && entry["flow"] == flow) return entry;
    // A device that is absent, or that lacks the asked side, also gives null, so callers assert
    // is_object() before they read a field.
    return nullptr;
}

// The raw volume of each channel as pactl reports it, where 65536 is 100%. The json type sorts
// object keys, so the values come in alphabetical order of channel name, front-left before
// front-right.
std::vector<long> channelVolumes(const json& device)
{
    std::vector<long> values;
    for (const auto& channel : device["volume"]) values.push_back(channel["value"].get<long>());
    return values;
}

class DevicesControl : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so without a server each test
    // stops at this message.
    void SetUp() override { ASSERT_TRUE(serverIsUp()) << "run under scripts/with-test-pulse.sh"; }
};

TEST_F(DevicesControl, GetByUidOrByAListedIdGivesTheListedEntry)
{
    TestDevice sink(TestDevice::Kind::sink, "Desk speakers");
    TestDevice source(TestDevice::Kind::source, "Desk microphone");
    ASSERT_TRUE(sink.loaded() && source.loaded());
    const ordered_json render = listedEntry(sink.name(), "render");
    const ordered_json capture = listedEntry(source.name(), "capture");
    ASSERT_TRUE(render.is_object() && capture.is_object());

    // The ids come from an earlier process, as the application keeps them between runs.
    const std::string renderId = render["id"];
    const std::string captureId = capture["id"];
    // Each row pairs a command line with the entry it must print. The selector's value is at index
    // 3 in every row, which the failure message below relies on.
    const std::vector<std::pair<std::vector<std::string>, ordered_json>> cases = {
        {{"devices", "get", "--uid", sink.name()}, render},
        {{"devices", "get", "--id", renderId}, render},
        {{"devices", "get", "--id", renderId, "--flow", "render"}, render},
        {{"devices", "get", "--uid", source.name()}, capture},
        {{"devices", "get", "--id", captureId, "--flow", "capture"}, capture},
        // Without --flow an input-only device answers with its capture side.
        {{"devices", "get", "--id", captureId}, capture},
        // A uid wins over an id.
        {{"devices", "get", "--uid", sink.name(), "--id", captureId}, render},
    };
    for (const auto& [arguments, entry] : cases) {
        const JobOutcome got = program(arguments);
        EXPECT_EQ(got.standardOutput, R"({"ok":true,"device":)" + entry.dump() + "}\n") << arguments[3];
        EXPECT_EQ(got.exitStatus, 0);
        EXPECT_EQ(got.standardError, "");
    }
}

// One "devices set" run and the state it must leave. An empty channelValue or muted means that the
// options don't touch that property, so the test expects its starting value to survive.
struct SetCase {
    const char* label;
    TestDevice::Kind kind;
    bool byId;
    std::vector<std::string> options;
    std::optional<long> channelValue;  // what pactl then reads on every channel
    std::optional<bool> muted;
    const char* volumeText;  // how the answer prints the volume
    bool startsMuted = false;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const SetCase& testCase, std::ostream* out) { *out << testCase.label; }

// Inherits the server check from DevicesControl and adds the parameter, so the cases run under the
// same precondition as the plain tests.
class DevicesSet : public DevicesControl, public ::testing::WithParamInterface<SetCase> {};

TEST_P(DevicesSet, WritesWhatPactlThenReadsAndAnswersWithTheNewEntry)
{
    const SetCase& setCase = GetParam();
    TestDevice device(setCase.kind, "Adjustable");
    ASSERT_TRUE(device.loaded());
    const bool isSink = setCase.kind == TestDevice::Kind::sink;
    const std::string flow = isSink ? "render" : "capture";
    // Every case starts from 70% and a known mute, so a property the command should leave alone
    // has a definite value to be compared with.
    ASSERT_TRUE(pactl({isSink ? "set-sink-volume" : "set-source-volume", device.name(), "70%"}));
    ASSERT_TRUE(pactl({isSink ? "set-sink-mute" : "set-source-mute", device.name(), setCase.startsMuted ? "1" : "0"}));
    const ordered_json before = listedEntry(device.name(), flow);
    ASSERT_TRUE(before.is_object());

    std::vector<std::string> arguments = {"devices", "set"};
    if (setCase.byId)
        arguments.insert(arguments.end(), {"--id", before["id"].get<std::string>()});
    else
        arguments.insert(arguments.end(), {"--uid", device.name()});
    arguments.insert(arguments.end(), setCase.options.begin(), setCase.options.end());
    const JobOutcome set = program(arguments);
    EXPECT_EQ(set.exitStatus, 0);
    EXPECT_EQ(set.standardError, "");

    const json info = device.info();
    // A case that sets only the mute must leave the volume at its start: 0.7 * 65536 is 45875.2,
    // which rounds to 45875.
    if (setCase.channelValue) {
        for (const long value : channelVolumes(info)) EXPECT_EQ(value, *setCase.channelValue);
    } else {
        for (const long value : channelVolumes(info)) EXPECT_EQ(value, std::lround(0.7 * 65536));
    }
    EXPECT_EQ(info["mute"].get<bool>(), setCase.muted.value_or(setCase.startsMuted));

    // The answer is the entry as it reads afterwards, which another run reads the same.
    const ordered_json after = listedEntry(device.name(), flow);
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(set.standardOutput, R"({"ok":true,"device":)" + after.dump() + "}\n");
    // The comma closes the number, so an expected "0" cannot match the start of 0.25.
    EXPECT_NE(set.standardOutput.find(std::string(R"("volume":)") + setCase.volumeText + ","), std::string::npos)
        << set.standardOutput;
    // Changing a device must not change its id, since callers keep ids between runs.
    EXPECT_EQ(after["id"], before["id"]);
}

// The channel values are the requested fraction of 65536: 0.25 gives 16384 and 0.5 gives 32768. A
// trailing true starts the device muted. The labels become part of the test names, so they must be
// unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    DevicesOnOwnSinks, DevicesSet,
    ::testing::Values(
        SetCase{"SinkVolumeByUid", TestDevice::Kind::sink, false, {"--volume", "0.25"}, 16384, std::nullopt, "0.25"},
        SetCase{"SinkVolumeZeroById", TestDevice::Kind::sink, true, {"--volume", "0"}, 0, std::nullopt, "0"},
        SetCase{"SinkVolumeOneById", TestDevice::Kind::sink, true, {"--volume", "1"}, 65536, std::nullopt, "1"},
        SetCase{"SinkMuteById", TestDevice::Kind::sink, true, {"--mute", "true"}, std::nullopt, true, "0.7"},
        SetCase{"SourceBothByUid", TestDevice::Kind::source, false, {"--flow", "capture", "--volume", "0.5", "--mute", "true"},
                32768, true, "0.5"},
        SetCase{"SourceUnmuteById", TestDevice::Kind::source, true, {"--mute", "false"}, std::nullopt, false, "0.7",
                true},
        SetCase{"SinkVolumeKeepsTheMute", TestDevice::Kind::sink, false, {"--volume", "0.5"}, 32768, std::nullopt, "0.5",
                true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DevicesControl, MainVolumeKeepsTheBalanceBetweenChannels)
{
    TestDevice sink(TestDevice::Kind::sink, "Balanced");
    ASSERT_TRUE(sink.loaded());
    // One third and two thirds of 65536, a balance of 1 to 2. Setting 0.3 must bring the louder
    // channel to 19661, that is 19660.8 rounded, and the other to about half of it. The tolerance
    // below leaves room for rounding to whole steps.
    ASSERT_TRUE(pactl({"set-sink-volume", sink.name(), "21845", "43690"}));
    const JobOutcome set = program({"devices", "set", "--uid", sink.name(), "--volume", "0.3"});
    EXPECT_EQ(set.exitStatus, 0);
    EXPECT_EQ(set.standardError, "");
    EXPECT_NE(set.standardOutput.find(R"("volume":0.3,)"), std::string::npos) << set.standardOutput;
    const std::vector<long> channels = channelVolumes(sink.info());
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[1], std::lround(0.3 * 65536));
    EXPECT_NEAR(double(channels[0]) / double(channels[1]), 0.5, 0.001);
}

// A server may acknowledge a change and not make it (PipeWire 1.4, on a sink that has never
// played, where TestDevice's sinks have): the program then fails, never answering with the
// unchanged entry as if it had been set.
TEST_F(DevicesControl, ASuccessIsAChangeTheServerShows)
{
    const std::string name = uniqueName("unplayed");
    const JobOutcome loaded = tool("pactl", {"load-module", "module-null-sink", "sink_name=" + name});
    ASSERT_EQ(loaded.exitStatus, 0);
    // Asks the server anew on each call, so the checks after the volume and the mute each see the
    // current state.
    const auto sink = [&] {
        for (const auto& device : pactlList("sinks"))
            if (device.value("name", "") == name) return device;
        return json();
    };

    const JobOutcome volume = program({"devices", "set", "--uid", name, "--volume", "0.3"});
    EXPECT_EQ(volume.standardError, "");
    // The exit status decides which state is right: success requires 19661 on every channel,
    // failure requires the untouched 65536 of a new sink.
    const long expected = volume.exitStatus == 0 ? std::lround(0.3 * 65536) : 65536;
    for (const long value : channelVolumes(sink())) EXPECT_EQ(value, expected) << volume.standardOutput;
    if (volume.exitStatus != 0) {
        EXPECT_EQ(volume.exitStatus, 1);
        EXPECT_EQ(volume.standardOutput, R"({"error":"failed","message":"The device did not accept the volume."})" "\n");
    }

    const JobOutcome mute = program({"devices", "set", "--uid", name, "--mute", "true"});
    EXPECT_EQ(mute.standardError, "");
    // The sink starts unmuted, so it must read as muted exactly when the program reported success.
    EXPECT_EQ(sink()["mute"].get<bool>(), mute.exitStatus == 0) << mute.standardOutput;
    if (mute.exitStatus != 0) {
        EXPECT_EQ(mute.exitStatus, 1);
        EXPECT_EQ(mute.standardOutput, R"({"error":"failed","message":"The device did not accept the mute."})" "\n");
    }
    // pactl prints the index of the module it loaded, and stoi ignores the newline after it.
    pactl({"unload-module", std::to_string(std::stoi(loaded.standardOutput))});
}

TEST_F(DevicesControl, NamesOfNoDeviceOrSideAreNotFound)
{
    TestDevice sink(TestDevice::Kind::sink, "Soon gone");
    ASSERT_TRUE(sink.loaded());
    const ordered_json entry = listedEntry(sink.name(), "render");
    ASSERT_TRUE(entry.is_object());
    const std::string id = entry["id"];
    TestDevice gone(TestDevice::Kind::sink, "Gone");
    ASSERT_TRUE(gone.loaded());
    const ordered_json goneEntry = listedEntry(gone.name(), "render");
    ASSERT_TRUE(goneEntry.is_object());
    const std::string goneId = goneEntry["id"];
    // The uid and id had to be read while the device was still listed. From here on they name
    // nothing.
    gone.unload();

    const std::string noUid = R"({"error":"not-found","message":"No audio device has that uid."})";
    const std::string noId = R"({"error":"not-found","message":"No audio device has that id."})";
    // The row with a vanished uid and a live id must fail on the uid: the id is no fallback. The
    // last row names a live device but asks for a side it lacks, which has its own message.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"devices", "get", "--uid", gone.name()}, noUid},
        {{"devices", "set", "--uid", gone.name(), "--volume", "0.5"}, noUid},
        {{"devices", "get", "--uid", gone.name(), "--id", id}, noUid},
        {{"devices", "get", "--id", goneId}, noId},
        {{"devices", "set", "--id", goneId, "--mute", "true"}, noId},
        {{"devices", "get", "--id", "4294967295"}, noId},
        {{"devices", "get", "--id", id, "--flow", "capture"},
         R"({"error":"not-found","message":"That device has no capture side."})"},
    };
    for (const auto& [arguments, line] : cases) {
        const JobOutcome outcome = program(arguments);
        EXPECT_EQ(outcome.standardOutput, line + "\n") << arguments[1] << " " << arguments[2] << " " << arguments[3];
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError, "");
    }
    // The set commands above named only the vanished device, so the remaining sink must still be
    // at full volume on both channels.
    EXPECT_EQ(channelVolumes(sink.info()), (std::vector<long>{65536, 65536})) << "nothing was written";
}

}  // namespace
}  // namespace ostrel::testing::e2e
