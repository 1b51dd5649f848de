/*
 * Tests how the audio capture permission is parsed, asked for and reported. A fixture library
 * plays the system's permission service with scripted preflight results and a scripted answer,
 * while a simulated audio system plays the tap that serves as the fallback. The parameterised
 * suites run the check and request commands as jobs and compare their whole output; the request
 * suite also compares the logs of service and tap calls, so a needless question fails as surely as
 * a wrong answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/JobRunner.hpp"
#include "SystemAudioTestSupport.hpp"
#include "systemaudio/AudioCapturePermission.hpp"
#include "systemaudio/SystemAudio.hpp"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using platform::noErr;

TEST(AudioCapturePermission, RawValuesRoundTripAndNothingElseParses)
{
    for (const auto permission : {AudioCapturePermission::granted, AudioCapturePermission::denied,
                                  AudioCapturePermission::undetermined}) {
        const auto parsed = AudioCapturePermission::fromRawValue(AudioCapturePermission(permission).rawValue());
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, permission);
    }
    // Near misses have to fail too: parsing is exact about case and trailing blanks.
    for (const char* other : {"", "Granted", "granted ", "unknown"}) {
        EXPECT_FALSE(AudioCapturePermission::fromRawValue(other).has_value()) << other;
    }
}

TEST(AudioCapturePermission, AnswerAfterTheDeadlineIsIgnoredSafely)
{
    ScratchFolder scratch;
    // Held until ask has returned, however long the machine takes to get there.
    PermissionFixture::configure(PermissionFixture::path, {2}, 1, -1, scratch.path("calls"));
    // The counter is compared with its value from before the call, so completions counted earlier
    // do not matter.
    const int before = PermissionFixture::completions();

    // The completion is held back, so the 1 ms deadline has to pass and ask returns without an
    // answer.
    EXPECT_EQ(AudioCapturePermission::ask(PermissionFixture::path, 1ms), std::nullopt);

    // The completion still arrives, after ask has returned, and must find its state intact.
    PermissionFixture::release();
    // Waits up to about 10 s (1000 rounds of 10 ms) and leaves as soon as the count moves.
    for (int i = 0; i < 1000 && PermissionFixture::completions() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(PermissionFixture::completions(), before + 1);
}

// One scripted preflight and the permission that check must print for it. An empty preflight list
// goes with the case that has no library.
struct CheckCase {
    const char* name;
    const char* library;
    std::vector<std::int32_t> preflight;
    const char* permission;
};

// ctest lists a parameterised case by what gtest prints for it: its name, not its bytes.
void PrintTo(const CheckCase& test, std::ostream* out) { *out << test.name; }

class SystemAudioCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SystemAudioCheck, AnswersOneOfTheThreeStates)
{
    const CheckCase& test = GetParam();
    ScratchFolder scratch;
    // The fixture is set to granted even for the case without a library. That case expects
    // undetermined, so an answer taken from the fixture by mistake would show.
    PermissionFixture::configure(PermissionFixture::path, test.preflight.empty() ? std::vector<std::int32_t>{0}
                                                                                  : test.preflight,
                                 -1, 0, scratch.path("calls"));
    SimulatedSystemAudio sim(test.library);
    sim.system.version = {15, 5, 1};

    const JobOutcome outcome = runJob([&] { SystemAudio::check(sim.platform()); });

    // The line is compared whole, newline included, so an added field or a second line fails as
    // well.
    EXPECT_EQ(outcome.standardOutput,
              std::string(R"({"supported":true,"permission":")") + test.permission + R"(","os":"15.5.1"})" "\n");
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(outcome.exitStatus, 0);
}

// Results 0, 1 and 2 stand for granted, denied and undetermined. Numbers outside these, here 3 and
// -1, count as undetermined, and so does a library that cannot be found.
INSTANTIATE_TEST_SUITE_P(
    Preflight, SystemAudioCheck,
    ::testing::Values(CheckCase{"granted", PermissionFixture::path, {0}, "granted"},
                      CheckCase{"denied", PermissionFixture::path, {1}, "denied"},
                      CheckCase{"undetermined", PermissionFixture::path, {2}, "undetermined"},
                      CheckCase{"unknownResult", PermissionFixture::path, {3}, "undetermined"},
                      CheckCase{"negativeResult", PermissionFixture::path, {-1}, "undetermined"},
                      CheckCase{"libraryAbsent", noPermissionLibrary.c_str(), {}, "undetermined"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fields down to tapStatus script the surroundings; permission and the two call lists are what
// the run must produce. tapStatus is what creating a tap returns, which matters only when a case
// gets as far as trying one.
struct RequestCase {
    const char* name;
    const char* library;
    std::vector<std::int32_t> preflight;
    int request;  // 1 yes, 0 no, -1 never
    std::chrono::milliseconds deadline;
    platform::OSStatus tapStatus;
    const char* permission;
    std::vector<std::string> serviceCalls;
    std::vector<std::string> tapCalls;
};

void PrintTo(const RequestCase& test, std::ostream* out) { *out << test.name; }

// Lines as the fixture and the simulated capture log them. The request tests compare whole logs,
// so both the order and the number of calls count.
const std::string preflightCall = "preflight kTCCServiceAudioCapture";
const std::string requestCall = "request kTCCServiceAudioCapture";
const std::string tapMade = "createProcessTap 1073741824 excluding none";
const std::string tapDestroyed = "destroyProcessTap 1073741824";
constexpr auto fullDeadline = AudioCapturePermission::askDeadline;
constexpr platform::OSStatus refused = platform::kAudioHardwareIllegalOperationError;

class SystemAudioRequest : public ::testing::TestWithParam<RequestCase> {};

// Follows the decision from preflight to question to second preflight. A granted first result ends
// it at once. Otherwise a known second result wins, then the user's answer, and only without
// either does the outcome of creating a tap decide.
TEST_P(SystemAudioRequest, AsksOnlyWhenNeededAndFallsBackToTheTap)
{
    const RequestCase& test = GetParam();
    ScratchFolder scratch;
    const std::string serviceLog = scratch.path("service");
    const std::string tapLog = scratch.path("taps");
    // A case without a library still configures the fixture with its log, so a call that reached
    // it by mistake would appear in serviceLog and fail the empty list.
    PermissionFixture::configure(test.library == noPermissionLibrary ? PermissionFixture::path : test.library,
                                 test.preflight.empty() ? std::vector<std::int32_t>{0} : test.preflight,
                                 test.request, 0, serviceLog);
    SimulatedSystemAudio sim(test.library);
    // A zero patch number is dropped from the output: 15, 5, 0 is printed as 15.5, while the check
    // tests above get 15.5.1.
    sim.system.version = {15, 5, 0};
    sim.capture.journalTo(tapLog);
    platform::SimCaptureFaults faults;
    faults.createTap = test.tapStatus;
    sim.capture.setFaults(faults);

    const JobOutcome outcome = runJob([&] { SystemAudio::request(sim.platform(), test.deadline); });

    EXPECT_EQ(outcome.standardOutput,
              std::string(R"({"supported":true,"permission":")") + test.permission + R"(","os":"15.5"})" "\n");
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    // Service and tap calls go to separate logs, so the order within each is checked but not the
    // order between them.
    EXPECT_EQ(linesOf(serviceLog), test.serviceCalls);
    EXPECT_EQ(linesOf(tapLog), test.tapCalls);
}

// The 9 in several cases is no known state, so the second preflight leaves the matter open. For
// {2, 9} with answer 1 that means granted by the answer; with {2, 2} the state undetermined wins
// over the same answer. In noAnswerInTimeStateWins the tap is made and destroyed, yet the denied
// state still beats its success. A refused tap leaves no line in the tap log. preflightOnlyPath
// logs two preflights and no request.
INSTANTIATE_TEST_SUITE_P(
    Answers, SystemAudioRequest,
    ::testing::Values(
        RequestCase{"alreadyGrantedNeverAsks", PermissionFixture::path, {0}, 0, fullDeadline, noErr, "granted",
                    {preflightCall}, {}},
        RequestCase{"userSaysNoThenCurrentState", PermissionFixture::path, {2, 1}, 0, fullDeadline, noErr, "denied",
                    {preflightCall, requestCall, preflightCall}, {}},
        RequestCase{"userSaysNoWithoutState", PermissionFixture::path, {2, 9}, 0, fullDeadline, noErr, "denied",
                    {preflightCall, requestCall, preflightCall}, {}},
        RequestCase{"userSaysYesWithoutState", PermissionFixture::path, {2, 9}, 1, fullDeadline, noErr, "granted",
                    {preflightCall, requestCall, preflightCall}, {}},
        RequestCase{"stateWinsOverTheAnswer", PermissionFixture::path, {2, 2}, 1, fullDeadline, noErr, "undetermined",
                    {preflightCall, requestCall, preflightCall}, {}},
        RequestCase{"libraryAbsentTapMade", noPermissionLibrary.c_str(), {}, -1, fullDeadline, noErr, "granted", {},
                    {tapMade, tapDestroyed}},
        RequestCase{"libraryAbsentTapRefused", noPermissionLibrary.c_str(), {}, -1, fullDeadline, refused, "denied", {},
                    {}},
        RequestCase{"noAnswerInTimeTapMade", PermissionFixture::path, {2, 9}, -1, std::chrono::milliseconds(50),
                    noErr, "granted", {preflightCall, requestCall, preflightCall}, {tapMade, tapDestroyed}},
        RequestCase{"noAnswerInTimeStateWins", PermissionFixture::path, {2, 1}, -1, std::chrono::milliseconds(50),
                    noErr, "denied", {preflightCall, requestCall, preflightCall}, {tapMade, tapDestroyed}},
        RequestCase{"requestMissingTapRefused", PermissionFixture::preflightOnlyPath, {2, 9}, -1, fullDeadline, refused,
                    "denied", {preflightCall, preflightCall}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::testing
