#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "PulseFixtures.hpp"

namespace ostrel::testing::e2e {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// pactl's JSON writes "(null)" for any text that is not ASCII; its text listing has the real one.
std::map<std::string, std::string> descriptions(const std::string& what)
{
    std::map<std::string, std::string> found;
    std::string name;
    for (const std::string& line : tool("pactl", {"list", what}).lines()) {
        if (line.starts_with("\tName: ")) name = line.substr(7);
        if (line.starts_with("\tDescription: ")) found[name] = line.substr(14);
    }
    return found;
}

// An amplified side (above 100 %) is listed at full volume.
double loudestChannel(const json& device)
{
    double loudest = 0;
    for (const auto& channel : device["volume"]) loudest = std::max(loudest, channel["value"].get<double>());
    return std::min(1.0, std::round(loudest / 65536.0 * 1000.0) / 1000.0);
}

// What devices list should print, keyed by uid and flow, read from the server with pactl.
std::map<std::string, json> expectedEntries()
{
    std::map<std::string, json> expected;
    const std::string sink = defaultSink();
    const std::string source = defaultSource();
    const auto add = [&](const std::string& what, const std::string& flow, const std::string& defaultName) {
        const auto names = descriptions(what);
        for (const auto& device : pactlList(what)) {
            // Monitors are the render sides' echoes, not devices of their own.
            if (!device.value("monitor_source", "").empty() && flow == "capture") continue;
            const std::string name = device["name"];
            const bool isDefault = name == defaultName;
            expected[name + "/" + flow] = {{"uid", name},
                                           {"flow", flow},
                                           {"name", names.contains(name) ? names.at(name) : ""},
                                           {"default", isDefault},
                                           {"defaultCommunications", flow == "render" && isDefault},
                                           {"state", "active"},
                                           {"volume", loudestChannel(device)},
                                           {"volumeSettable", true},
                                           {"muted", device["mute"]}};
        }
    };
    add("sinks", "render", sink);
    add("sources", "capture", source);
    return expected;
}

TEST(DevicesList, MatchesWhatPactlReports)
{
    ASSERT_TRUE(serverIsUp()) << "run under scripts/with-test-pulse.sh";
    // Two backslashes: PipeWire 1.4 reads the property once more and takes one for an escape.
    const std::string quirkyName = "Say \"hi\" back\\\\slash Grüße 日本";
    TestDevice quirky(TestDevice::Kind::sink, quirkyName);
    TestDevice quiet(TestDevice::Kind::source, "Quiet input");
    ASSERT_TRUE(quirky.loaded() && quiet.loaded());
    ASSERT_TRUE(pactl({"set-sink-volume", quirky.name(), "21845", "43690"}));
    ASSERT_TRUE(pactl({"set-source-volume", quiet.name(), "0"}));
    ASSERT_TRUE(pactl({"set-source-mute", quiet.name(), "1"}));

    // Other suites change the server meanwhile: compare only against a state seen on both sides.
    JobOutcome listed;
    std::map<std::string, json> expected;
    for (int attempt = 0; attempt < 5; ++attempt) {
        expected = expectedEntries();
        listed = program({"devices", "list"});
        if (expectedEntries() == expected) break;
    }
    ASSERT_TRUE(expected.contains(quirky.name() + "/render") && expected.contains(quiet.name() + "/capture"));
    ASSERT_EQ(listed.exitStatus, 0);
    EXPECT_EQ(listed.standardError, "");
    ASSERT_EQ(listed.lines().size(), 1u) << listed.standardOutput;
    const ordered_json line = ordered_json::parse(listed.standardOutput, nullptr, false);
    ASSERT_TRUE(line.is_object()) << listed.standardOutput;
    EXPECT_EQ(line.begin().key(), "ok");
    EXPECT_EQ(line["ok"], true);

    std::map<std::string, json> actual;
    std::set<std::string> ids;
    for (const auto& entry : line["devices"]) {
        ordered_json withoutId = entry;
        withoutId.erase("id");
        actual[entry["uid"].get<std::string>() + "/" + entry["flow"].get<std::string>()] = json(withoutId);
        ids.insert(entry["id"].get<std::string>());
        EXPECT_EQ(entry.begin().key(), "id");
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(ids.size(), line["devices"].size()) << "every side of every device has its own id here";

    // The exact text: escapes for the quote and the backslash, UTF-8 as it is, three decimals at most.
    // PipeWire's Pulse server keeps the module argument's own escapes in the description, so the
    // name is the description as the server holds it.
    const std::string stored = descriptions("sinks").at(quirky.name());
    for (const char* part : {"\"", "\\", "Grüße 日本"}) EXPECT_NE(stored.find(part), std::string::npos) << stored;
    EXPECT_NE(listed.standardOutput.find(R"("uid":")" + quirky.name() + R"(","flow":"render","name":)" +
                                         json(stored).dump() + R"(,"default":false,)"
                                         R"("defaultCommunications":false,"state":"active","volume":0.667,)"
                                         R"("volumeSettable":true,"muted":false})"),
              std::string::npos)
        << listed.standardOutput;
    EXPECT_NE(listed.standardOutput.find(R"("uid":")" + quiet.name() +
                                         R"(","flow":"capture","name":"Quiet input","default":false,)"
                                         R"("defaultCommunications":false,"state":"active","volume":0,)"
                                         R"("volumeSettable":true,"muted":true})"),
              std::string::npos)
        << listed.standardOutput;
}

}  // namespace
}  // namespace ostrel::testing::e2e
