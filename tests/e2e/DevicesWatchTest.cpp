/*
 * Runs the program's `devices watch` as a child and checks the lines it prints against changes
 * made with pactl. Each test passes a hook that runs while the watch does: it first waits until
 * the watch reacts to the probe sink, then changes the server and waits for the matching lines.
 * Expected lines are built as exact text, partly from `devices get` and `devices list`-style
 * entries read right after the change. Once the child has ended, the whole output is compared, so
 * extra or repeated lines fail too. The tests share one real server, so lines about other devices
 * are filtered out or tolerated, except in the churn test.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "PulseFixtures.hpp"

namespace ostrel::testing::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// The watch prints nothing when it starts; it is listening once a change of the probe shows up.
bool awaitListening(RunningJob& job, const TestDevice& probe)
{
    // Shared with the changer thread, which polls it between steps and stops changing the probe
    // once the line has shown up.
    std::atomic<bool> seen{false};
    std::thread changer([&] {
        // A new percentage each time, since setting the same volume again would print nothing.
        // With 50 ms pauses the 99 steps last about five seconds or more.
        for (int percent = 1; !seen && percent < 100; ++percent) {
            pactl({"set-sink-volume", probe.name(), std::to_string(percent) + "%"});
            std::this_thread::sleep_for(50ms);
        }
    });
    // In a device entry "flow" follows the uid, while added, removed and default lines end with
    // it. So only a changed entry of the probe matches, not the line for its arrival.
    const bool listening = job.waitForOutput(R"("uid":")" + probe.name() + R"(","flow")");
    seen = true;
    // The thread uses locals by reference and must end before they do. Joining also means the last
    // probe change has been sent before the caller goes on.
    changer.join();
    return listening;
}

// Blocks until the child has ended: its output never holds a NUL.
void awaitEnd(RunningJob& job) { job.waitForOutput(std::string_view("\0", 1)); }

// The device's entry as `devices get` prints it.
std::string entryOf(const std::string& uid)
{
    // Parsing without exceptions turns bad output into a discarded value, which gives an empty
    // entry here. The ordered type keeps the keys as printed, so the dump can be compared as text.
    const ordered_json line = ordered_json::parse(program({"devices", "get", "--uid", uid}).standardOutput, nullptr, false);
    return line.is_object() ? line["device"].dump() : "";
}

// Works only while the device exists, so tests fetch the id before unloading. An empty entry gives
// an empty id.
std::string idOf(const std::string& uid)
{
    const ordered_json entry = ordered_json::parse(entryOf(uid), nullptr, false);
    return entry.is_object() ? entry["id"].get<std::string>() : "";
}

// The entry is already JSON and goes in without quotes. Take it from entryOf before the next
// change, or it describes a later state.
std::string changed(const std::string& entry) { return R"({"kind":"changed","device":)" + entry + "}"; }

// The line for "added" and "removed", which carry only id and uid. The values are pasted in
// unescaped.
std::string event(const std::string& kind, const std::string& id, const std::string& uid)
{
    return R"({"kind":")" + kind + R"(","id":")" + id + R"(","uid":")" + uid + R"("})";
}

// The flow is fixed to render, as these tests only switch sinks.
std::string defaultEvent(const std::string& id, const std::string& uid)
{
    return R"({"kind":"default","flow":"render","id":")" + id + R"(","uid":")" + uid + R"("})";
}

// Puts the default sink back however the test ends.
class DefaultSinkRestorer {
public:
    // Reads the default when constructed, so an instance must exist before the test switches it.
    DefaultSinkRestorer() : previous_(defaultSink()) {}
    ~DefaultSinkRestorer() { pactl({"set-default-sink", previous_}); }
    const std::string& previous() const { return previous_; }

private:
    std::string previous_;
};

// googletest builds a new fixture for each test, so every test has its own probe and no volume
// left over from another.
class DevicesWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running.
        ASSERT_TRUE(serverIsUp()) << "run under scripts/with-test-pulse.sh";
        ASSERT_TRUE(probe.loaded());
    }

    // Keeps the child's input open while the hook runs, because the end of input stops the watch.
    static JobOptions watching(ParentHook hook)
    {
        JobOptions options;
        options.closeInput = false;
        options.parent = std::move(hook);
        // Only a hang guard: the churn alone took 26 s of the usual 30 under ThreadSanitizer on
        // two cores.
        options.timeout = std::chrono::minutes(5);
        return options;
    }

    TestDevice probe{TestDevice::Kind::sink, "Probe"};
};

TEST_F(DevicesWatch, ReportsAnAddedSinkItsChangesOnceEachAndItsRemoval)
{
    // Lives outside the hook because its name is needed after the watch has ended.
    std::unique_ptr<TestDevice> sink;
    std::vector<std::string> expected;
    const JobOutcome watched = program({"devices", "watch"}, watching([&](RunningJob& job) {
        ASSERT_TRUE(awaitListening(job, probe));
        sink = std::make_unique<TestDevice>(TestDevice::Kind::sink, "Watched");
        const std::string id = idOf(sink->name());
        // The id is kept for the removed line as well, since the device can no longer be asked for
        // it by then.
        expected.push_back(event("added", id, sink->name()));
        ASSERT_TRUE(job.waitForOutput(expected.back()));

        ASSERT_TRUE(pactl({"set-sink-volume", sink->name(), "40%"}));
        // Read back after pactl returns and before the next change, so it holds the 40 % state and
        // not yet the mute.
        expected.push_back(changed(entryOf(sink->name())));
        ASSERT_TRUE(job.waitForOutput(expected.back()));
        // The same volume again changes nothing a caller can see; the mute after it does.
        ASSERT_TRUE(pactl({"set-sink-volume", sink->name(), "40%"}));
        ASSERT_TRUE(pactl({"set-sink-mute", sink->name(), "1"}));
        expected.push_back(changed(entryOf(sink->name())));
        ASSERT_TRUE(job.waitForOutput(expected.back()));

        sink->unload();
        expected.push_back(event("removed", id, sink->name()));
        ASSERT_TRUE(job.waitForOutput(expected.back()));
    }));
    EXPECT_EQ(watched.exitStatus, 0);
    EXPECT_EQ(watched.standardError, "");
    // A failed ASSERT inside the hook only leaves the lambda, so the test gets here even when the
    // sink was never made.
    ASSERT_TRUE(sink);
    // Compares order and number: a line for the repeated 40 % would make the list longer. The
    // quotes around the name keep a longer name from matching.
    EXPECT_EQ(linesWith(watched, "\"" + sink->name() + "\""), expected);
    // The expected entries come from the same program, so the values themselves are pinned as
    // well.
    EXPECT_NE(expected[1].find(R"("volume":0.4,)"), std::string::npos) << expected[1];
    EXPECT_NE(expected[2].find(R"("muted":true})"), std::string::npos) << expected[2];
}

// Owns the server's default sink for a moment (and puts it back): other suites' players may land here.
TEST_F(DevicesWatch, ReportsANewDefaultSinkThenTheEntriesItChanged)
{
    TestDevice sink(TestDevice::Kind::sink, "Next default");
    ASSERT_TRUE(sink.loaded());
    // Declared after the sink and so destroyed before it: the default is put back while the sink
    // object still exists.
    const DefaultSinkRestorer restorer;
    const std::string id = idOf(sink.name());
    const std::string previousId = idOf(restorer.previous());
    std::vector<std::string> expected;
    const JobOutcome watched = program({"devices", "watch"}, watching([&](RunningJob& job) {
        ASSERT_TRUE(awaitListening(job, probe));
        ASSERT_TRUE(pactl({"set-default-sink", sink.name()}));
        expected.push_back(defaultEvent(id, sink.name()));
        expected.push_back(changed(entryOf(sink.name())));
        // Whether the server itself switched tells its fault from ours.
        ASSERT_TRUE(job.waitForOutput(expected.back())) << "the server's default: " << defaultSink();
        ASSERT_TRUE(pactl({"set-default-sink", restorer.previous()}));
        // The second switch gives this sink a changed line only; the default line names the
        // previous sink. That makes three lines for it in all.
        expected.push_back(changed(entryOf(sink.name())));
        ASSERT_TRUE(job.waitForOutput(expected.back()));
    }));
    EXPECT_EQ(watched.exitStatus, 0);
    EXPECT_EQ(watched.standardError, "");
    ASSERT_EQ(expected.size(), 3u);
    // A switch wakes several listeners (the default device, the system-output device, a side's
    // own controls); whichever runs first prints the changed entries, so a "changed" line may
    // come before or after its "default" line. Each must be there exactly once.
    std::vector<std::string> printed = linesWith(watched, "\"" + sink.name() + "\"");
    // Sorted as a copy, because the checks below rely on the order in expected: 1 is the entry as
    // the default, 2 the entry after losing it.
    std::vector<std::string> wanted = expected;
    std::sort(printed.begin(), printed.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(printed, wanted) << watched.standardOutput;
    EXPECT_NE(expected[1].find(R"("default":true,"defaultCommunications":true,)"), std::string::npos) << expected[1];
    EXPECT_NE(expected[2].find(R"("default":false,"defaultCommunications":false,)"), std::string::npos) << expected[2];

    // The old default lost its flags after the first switch and got them back with the second one.
    const std::vector<std::string> lines = watched.lines();
    // Gives the line's index, or the number of lines when it is missing, so "less than size" means
    // it was printed.
    const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    // The closing quote ends the id, so that 5 does not also match 51.
    const auto previousChanges = linesWith(watched, R"({"kind":"changed","device":{"id":")" + previousId + "\"");
    // At least two, not exactly two: only the first and last entries are checked, and both must
    // exist.
    ASSERT_GE(previousChanges.size(), 2u) << watched.standardOutput;
    EXPECT_NE(previousChanges.front().find(R"("default":false,)"), std::string::npos) << previousChanges.front();
    EXPECT_NE(previousChanges.back().find(R"("default":true,)"), std::string::npos) << previousChanges.back();
    EXPECT_LT(at(previousChanges.front()), at(previousChanges.back()));
    EXPECT_LT(at(defaultEvent(previousId, restorer.previous())), std::ptrdiff_t(lines.size())) << watched.standardOutput;
}

// A sink made the default the moment it is loaded, ten times: its "added" always comes first.
TEST_F(DevicesWatch, ASinkThatBecomesTheDefaultAtOnceIsAddedBeforeItsDefaultLine)
{
    const DefaultSinkRestorer restorer;
    std::vector<std::string> names;
    const JobOutcome watched = program({"devices", "watch"}, watching([&](RunningJob& job) {
        ASSERT_TRUE(awaitListening(job, probe));
        for (int i = 0; i < 10; ++i) {
            auto sink = std::make_unique<TestDevice>(TestDevice::Kind::sink, "At once " + std::to_string(i));
            ASSERT_TRUE(sink->loaded());
            ASSERT_TRUE(pactl({"set-default-sink", sink->name()}));
            // Kept apart because the sink object is gone at the end of each round.
            names.push_back(sink->name());
            const std::string id = idOf(sink->name());
            ASSERT_TRUE(job.waitForOutput(defaultEvent(id, sink->name()))) << "the server's default: " << defaultSink();
            // Moves the default away before the sink goes, so the unload does not remove the
            // current default.
            ASSERT_TRUE(pactl({"set-default-sink", restorer.previous()}));
            sink->unload();
            ASSERT_TRUE(job.waitForOutput(event("removed", id, names.back())));
        }
    }));
    EXPECT_EQ(watched.exitStatus, 0);
    EXPECT_EQ(watched.standardError, "");
    ASSERT_EQ(names.size(), 10u);
    const std::vector<std::string> lines = watched.lines();
    for (const std::string& name : names) {
        // Finds the first line of one kind for this sink, or the number of lines if there is none.
        // The suffix includes the opening quote of the uid, so only the whole name matches.
        const auto first = [&](const std::string& prefix) {
            return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                       return line.starts_with(prefix) && line.ends_with(R"(,"uid":")" + name + R"("})");
                   }) - lines.begin();
        };
        const auto added = first(R"({"kind":"added")");
        const auto defaulted = first(R"({"kind":"default")");
        EXPECT_LT(added, std::ptrdiff_t(lines.size())) << name << " never added\n" << watched.standardOutput;
        EXPECT_LT(defaulted, std::ptrdiff_t(lines.size())) << name << " never the default\n" << watched.standardOutput;
        EXPECT_LT(added, defaulted) << name << "\n" << watched.standardOutput;
    }
}

// Sinks loaded and unloaded as fast as pactl goes, while nothing else changes: the output is
// exactly the real changes, whatever the server does between a notification and our reads.
TEST_F(DevicesWatch, ChurnOfFourTimesFiftySinksPrintsEachAdditionAndRemovalOnceAndNothingElse)
{
    constexpr int rounds = 4;
    constexpr int sinks = 50;
    std::vector<std::string> names;
    // The probe back at full volume, once every change before it has been handled.
    const std::string settled = R"("uid":")" + probe.name() +
                                R"(","flow":"render","name":"Probe","default":false,"defaultCommunications":false,)"
                                R"("state":"active","volume":1,)";
    const JobOutcome watched = program({"devices", "watch"}, watching([&](RunningJob& job) {
        ASSERT_TRUE(awaitListening(job, probe));
        for (int round = 0; round < rounds; ++round) {
            // All fifty sinks of a round exist together before the first is unloaded, and the next
            // round starts without waiting for the watch.
            std::vector<std::unique_ptr<TestDevice>> loaded;
            for (int i = 0; i < sinks; ++i) {
                loaded.push_back(std::make_unique<TestDevice>(TestDevice::Kind::sink, "Fz" + std::to_string(i)));
                ASSERT_TRUE(loaded.back()->loaded());
                names.push_back(loaded.back()->name());
            }
            for (auto& sink : loaded) sink->unload();
        }
        // awaitListening stops at 99 % at most, so this is a real change and gives a line to wait
        // for.
        ASSERT_TRUE(pactl({"set-sink-volume", probe.name(), "100%"}));
        ASSERT_TRUE(job.waitForOutput(settled));
    }));
    EXPECT_EQ(watched.exitStatus, 0);
    EXPECT_EQ(watched.standardError, "");
    // 4 times 50 gives 200 names; fewer means the hook ended early.
    ASSERT_EQ(names.size(), std::size_t(rounds * sinks));

    // Positions are line indexes, with -1 for a line not seen.
    struct Seen {
        std::string id;
        std::ptrdiff_t added = -1;
        std::ptrdiff_t removed = -1;
        int lines = 0;
    };
    std::map<std::string, Seen> seen;
    // Creates an entry for every sink up front, so one that is never reported still gets checked,
    // and an unknown uid can be told apart.
    for (const std::string& name : names) seen[name];
    const std::vector<std::string> lines = watched.lines();
    for (std::ptrdiff_t at = 0; at < std::ptrdiff_t(lines.size()); ++at) {
        const ordered_json line = ordered_json::parse(lines[at], nullptr, false);
        ASSERT_TRUE(line.is_object()) << lines[at];
        const std::string kind = line.value("kind", "");
        if (kind == "changed" && line["device"].value("uid", "") == probe.name()) continue;
        const std::string uid = line.value("uid", "");
        const auto found = seen.find(uid);
        // A changed line for any other device fails here too: its uid sits inside "device", so the
        // lookup above gets an empty one.
        ASSERT_TRUE(found != seen.end() && (kind == "added" || kind == "removed")) << "not a real change: " << lines[at];
        Seen& device = found->second;
        ++device.lines;
        (kind == "added" ? device.added : device.removed) = at;
        // Stored before the comparison below, which therefore tests the removed line's id against
        // that of the added line.
        if (kind == "added") device.id = line.value("id", "");
        EXPECT_EQ(line.value("id", ""), device.id) << lines[at];
    }
    for (const auto& [name, device] : seen) {
        // Two lines with both positions set means one of each: added at 3 and removed at 9 passes,
        // while two additions leave removed at -1.
        EXPECT_EQ(device.lines, 2) << name;
        EXPECT_GE(device.added, 0) << name << " never added";
        EXPECT_GT(device.removed, device.added) << name << " not removed after it was added";
    }
}

// One way to end a running watch; the label becomes part of the test name.
struct StopCase {
    const char* label;
    std::function<void(RunningJob&)> stop;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const StopCase& testCase, std::ostream* out) { *out << testCase.label; }

// Inherits the probe and the server check, and adds the stop case as parameter.
class DevicesWatchStops : public DevicesWatch, public ::testing::WithParamInterface<StopCase> {};

// Waits for the end inside the hook, so it is the case's own trigger that has to stop the watch.
TEST_P(DevicesWatchStops, WithStatusZeroAndNothingMore)
{
    const JobOutcome watched = program({"devices", "watch"}, watching([&](RunningJob& job) {
        ASSERT_TRUE(awaitListening(job, probe));
        GetParam().stop(job);
        awaitEnd(job);
    }));
    EXPECT_EQ(watched.exitStatus, 0);
    // Zero means the child exited by itself; for SIGTERM and SIGINT it must handle the signal, not
    // die from it.
    EXPECT_EQ(watched.signal, 0);
    EXPECT_FALSE(watched.timedOut);
    EXPECT_EQ(watched.standardError, "");
    ASSERT_FALSE(watched.standardOutput.empty());
    // The last line must be complete, even when the stop comes while changes are being printed.
    EXPECT_EQ(watched.standardOutput.back(), '\n');
    // Events only (other suites may add devices meanwhile): no closing line.
    for (const std::string& line : watched.lines()) {
        const ordered_json parsed = ordered_json::parse(line, nullptr, false);
        const std::string kind = parsed.is_object() ? parsed.value("kind", "") : "";
        EXPECT_TRUE(kind == "changed" || kind == "added" || kind == "removed" || kind == "default") << line;
    }
    // What was printed before the stop must still be in the collected output.
    EXPECT_FALSE(linesWith(watched, R"("uid":")" + probe.name() + R"(","flow")").empty());
}

// The last argument names each test after its label; googletest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(
    DevicesEveryTrigger, DevicesWatchStops,
    ::testing::Values(StopCase{"EndOfInput", [](RunningJob& job) { job.closeInput(); }},
                      StopCase{"Sigterm", [](RunningJob& job) { kill(job.pid(), SIGTERM); }},
                      StopCase{"Sigint", [](RunningJob& job) { kill(job.pid(), SIGINT); }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ostrel::testing::e2e
