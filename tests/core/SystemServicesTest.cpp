/*
 * Checks what the program learns about its system, from the real Linux implementation and from the
 * simulated one that other tests use. The Linux answers are compared with the running machine, so
 * they are tested by form or against a second source. The simulated ones are fixed by the test and
 * compared exactly.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "platform/linux/system/LinuxSystemServices.hpp"
#include "platform/sim/SimSystemServices.hpp"
#include "runtime/OsVersion.hpp"

namespace ostrel::platform {
namespace {

TEST(OsVersion, PatchIsShownOnlyWhenNotZero)
{
    // Only the patch number is dropped when it is zero. The minor number stays, so 26.0.0 is shown
    // as 26.0.
    const struct {
        OperatingSystemVersion version;
        const char* text;
    } cases[] = {{{15, 5, 0}, "15.5"}, {{15, 5, 1}, "15.5.1"}, {{26, 0, 0}, "26.0"}, {{6, 18, 44}, "6.18.44"}};
    for (const auto& [version, text] : cases) {
        SimSystemServices system;
        system.version = version;
        EXPECT_EQ(osVersion(system), text);
    }
}

TEST(LinuxSystemServices, ReleaseTextsGiveTheirLeadingNumbers)
{
    // Reading stops at the first thing that is not a number in its place, and what is missing
    // counts as 0. In 4.19-rc3 the 3 is therefore no patch number, and x1.2 gives nothing at all.
    const struct {
        const char* release;
        int major, minor, patch;
    } cases[] = {
        {"6.8.0-45-generic", 6, 8, 0}, {"6.18.44-fc-v3296", 6, 18, 44}, {"5.15", 5, 15, 0},
        {"6.1.0.7", 6, 1, 0},          {"4.19-rc3", 4, 19, 0},          {"", 0, 0, 0},
        {"x1.2", 0, 0, 0},             {"7.", 7, 0, 0},
    };
    for (const auto& [release, major, minor, patch] : cases) {
        const OperatingSystemVersion version = parseReleaseVersion(release);
        EXPECT_EQ(version.major, major) << release;
        EXPECT_EQ(version.minor, minor) << release;
        EXPECT_EQ(version.patch, patch) << release;
    }
}

TEST(LinuxSystemServices, AnswersFromTheRunningSystem)
{
    LinuxSystemServices system;
    EXPECT_TRUE(system.hasOnDeviceTranscription());
    EXPECT_GT(system.operatingSystemVersion().major, 0);
    // The expected folder comes from the user database, not from the HOME variable.
    EXPECT_EQ(system.homeDirectory(), getpwuid(getuid())->pw_dir);

    // In a random UUID the third group starts with 4 and the fourth with 8, 9, A or B. Lower-case
    // digits do not match.
    const std::regex version4(R"([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})");
    std::set<std::string> seen;
    for (int count = 0; count < 100; ++count) {
        const std::string uuid = system.makeUUID();
        EXPECT_TRUE(std::regex_match(uuid, version4)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);

    char pattern[] = "/tmp/ostrel-size-XXXXXX";
    close(mkstemp(pattern));
    // The temporary stream is closed at the end of the statement, so all 1234 bytes are in the
    // file before its size is asked.
    std::ofstream(pattern) << std::string(1234, 'x');
    EXPECT_EQ(system.fileSize(pattern), 1234);
    unlink(pattern);
    // A missing file gives no value, which keeps it apart from an empty one.
    EXPECT_EQ(system.fileSize(pattern), std::nullopt);
}

TEST(SimSystemServices, GivesWhatTheTestSet)
{
    SimSystemServices system;
    system.uuids = {"FIRST"};
    system.fileSizes["/a"] = 7;
    EXPECT_EQ(system.makeUUID(), "FIRST");
    // Once the given identifiers are used up, a counter starting at 1 supplies further ones, so
    // they are predictable and still differ.
    EXPECT_EQ(system.makeUUID(), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(system.makeUUID(), "00000000-0000-4000-8000-000000000002");
    EXPECT_EQ(system.fileSize("/a"), 7);
    EXPECT_EQ(system.fileSize("/b"), std::nullopt);
    system.advance(std::chrono::seconds(3));
    // The simulated clock starts at the epoch and does not follow real time, which is why an exact
    // comparison holds.
    EXPECT_EQ(system.now(), std::chrono::system_clock::time_point{} + std::chrono::seconds(3));
}

}  // namespace
}  // namespace ostrel::platform
