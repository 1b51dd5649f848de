/*
 * Checks how a device entry is written as JSON and when two entries count as equal. Both tests
 * start from the same sample entry and alter copies of it. Together they tie equality to the
 * printed text: volumes that round or clamp to the same output have to compare equal, while a
 * change that shows in the output has to make the entries differ.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "devices/DeviceEntry.hpp"

namespace ostrel::testing {
namespace {

// Volume 0.5004 carries a fourth decimal that the JSON drops, so the full entry prints 0.5.
DeviceEntry speakers()
{
    return {.id = 73,
            .uid = "BuiltInSpeakerDevice",
            .flow = DeviceFlow::render,
            .name = "MacBook Pro Speakers",
            .isDefault = true,
            .isDefaultCommunications = false,
            .state = "active",
            .volume = 0.5004f,
            .volumeSettable = true,
            .muted = false};
}

TEST(DeviceEntry, JsonKeepsTheMemberOrderAndLeavesOutVolumeSettableWithoutAVolume)
{
    struct Case {
        const char* name;
        DeviceEntry entry;
        const char* json;
    };
    // Without a volume the JSON still has volume and muted as null, but no volumeSettable key at
    // all.
    DeviceEntry noVolume = speakers();
    noVolume.volume.reset();
    noVolume.volumeSettable.reset();
    noVolume.muted.reset();
    DeviceEntry capture = speakers();
    capture.flow = DeviceFlow::capture;
    // The largest 32-bit id must print as the quoted text 4294967295, so it cannot pass through a
    // signed 32-bit type on the way.
    capture.id = 4294967295u;
    capture.name = "Mic \"USB\"\n";
    capture.uid = "";
    capture.isDefault = false;
    capture.state = "not-present";
    capture.volume = 1.0f;
    capture.volumeSettable = false;
    capture.muted = true;
    const std::vector<Case> cases{
        {"full", speakers(),
         R"({"id":"73","uid":"BuiltInSpeakerDevice","flow":"render","name":"MacBook Pro Speakers","default":true,)"
         R"("defaultCommunications":false,"state":"active","volume":0.5,"volumeSettable":true,"muted":false})"},
        {"no volume, no mute", noVolume,
         R"({"id":"73","uid":"BuiltInSpeakerDevice","flow":"render","name":"MacBook Pro Speakers","default":true,)"
         R"("defaultCommunications":false,"state":"active","volume":null,"muted":null})"},
        {"escaped capture", capture,
         R"({"id":"4294967295","uid":"","flow":"capture","name":"Mic \"USB\"\n","default":false,)"
         R"("defaultCommunications":false,"state":"not-present","volume":1,"volumeSettable":false,"muted":true})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.entry.json(), c.json) << c.name;
}

TEST(DeviceEntry, EqualityComparesEveryFieldAsItPrints)
{
    const DeviceEntry base = speakers();
    EXPECT_EQ(base, speakers());
    // Nine copies for nine edits: a copy left as it was would equal base and fail the check below.
    std::vector<DeviceEntry> variants(9, base);
    variants[0].uid = "other";
    variants[1].flow = DeviceFlow::capture;
    variants[2].name = "Other";
    variants[3].isDefault = false;
    variants[4].isDefaultCommunications = true;
    variants[5].state = "not-present";
    // 0.5005 must differ from 0.5004, although 0.4996, which is further away, must equal it below:
    // rounding decides, not distance.
    variants[6].volume = 0.5005f;
    variants[7].volumeSettable.reset();
    variants[8].muted.reset();
    for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_NE(variants[i], base) << "variant " << i;
    DeviceEntry noVolume = base;
    noVolume.volume.reset();
    DeviceEntry alsoNoVolume = noVolume;
    EXPECT_EQ(noVolume, alsoNoVolume);

    // A caller cannot tell these apart, so neither may the watcher.
    const std::vector<std::pair<float, float>> samePrint{{0.5004f, 0.4996f}, {1.0f, 1.5f}, {1.2f, 1.5f}, {0.0f, -0.1f}};
    // 0.5004 and 0.4996 both round to 0.5. Levels outside 0 to 1 compare as if clamped: 1.2 and
    // 1.5 both act as 1, and -0.1 acts as 0.
    for (const auto& [first, second] : samePrint) {
        DeviceEntry one = base;
        DeviceEntry other = base;
        one.volume = first;
        other.volume = second;
        EXPECT_EQ(one, other) << first << " and " << second;
    }
}

}  // namespace
}  // namespace ostrel::testing
