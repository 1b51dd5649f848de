/*
 * Tests the helpers that create a process tap, find a process's audio object, read a tap's format
 * and UID, and describe the aggregate device around a tap. Each test works on a fresh simulated
 * audio system whose UUIDs, process objects, formats and faults are set beforehand. What the
 * helpers passed on is then read back from the simulation or rendered as text.
 */
#include <gtest/gtest.h>

#include <string>

#include "SystemAudioTestSupport.hpp"
#include "systemaudio/ProcessTap.hpp"

namespace ostrel::testing {
namespace {

using namespace platform;

// The description as compact text, so that a whole dictionary compares at once.
std::string render(const PropertyListValue& value);

// Calls the overload for values, which calls back for nested dictionaries; that is why the other
// one is declared first. Entries keep the dictionary's own order, so expected texts depend on it.
std::string render(const PropertyListDictionary& dictionary)
{
    std::string text = "{";
    // A text longer than the opening brace already holds an entry, so the next one needs a comma.
    for (const auto& [key, value] : dictionary) text += (text.size() > 1 ? "," : "") + key + ":" + render(value);
    return text + "}";
}

// Tries the alternatives in turn. Strings get quotes, so the text '1' and the number 1 render
// differently. A value of some further type would make the last std::get throw rather than render
// wrongly.
std::string render(const PropertyListValue& value)
{
    if (const auto* text = std::get_if<std::string>(&value.value)) return "'" + *text + "'";
    if (const auto* flag = std::get_if<bool>(&value.value)) return *flag ? "true" : "false";
    if (const auto* number = std::get_if<std::int64_t>(&value.value)) return std::to_string(*number);
    if (const auto* list = std::get_if<PropertyListArray>(&value.value)) {
        std::string text = "[";
        for (const auto& element : *list) text += (text.size() > 1 ? "," : "") + render(element);
        return text + "]";
    }
    return render(std::get<PropertyListDictionary>(value.value));
}

// The order of the members matters: platform is initialised by calling sim, which has to be
// constructed before it.
class ProcessTap : public ::testing::Test {
protected:
    SimulatedSystemAudio sim{noPermissionLibrary};
    Platform platform = sim.platform();
};

TEST_F(ProcessTap, CreatesAPrivateUnmutedMonoTapWithAFreshUUID)
{
    // The simulated system hands out this UUID, so the description can be checked for using it and
    // not one made elsewhere.
    sim.system.uuids = {"6A1E0C2B-0D5C-4C8E-9F5B-3E8E1D7A2B10"};
    AudioObjectID tap = 0;

    ASSERT_EQ(SystemAudio::createTap(platform, {77, 78}, tap), noErr);

    EXPECT_EQ(tap, SimAudioCapture::firstObject);
    const auto description = sim.capture.lastTapDescription();
    // Stops the test here if no description was recorded, since the lines below dereference it.
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->excludedProcesses, (std::vector<AudioObjectID>{77, 78}));
    EXPECT_TRUE(description->mono);
    EXPECT_EQ(description->uuid, "6A1E0C2B-0D5C-4C8E-9F5B-3E8E1D7A2B10");
    EXPECT_TRUE(description->isPrivate);
    EXPECT_EQ(description->muteBehavior, 0);
}

TEST_F(ProcessTap, PassesTheCreationStatusThrough)
{
    SimCaptureFaults faults;
    faults.createTap = kAudioHardwareIllegalOperationError;
    sim.capture.setFaults(faults);
    AudioObjectID tap = 0;

    EXPECT_EQ(SystemAudio::createTap(platform, {}, tap), kAudioHardwareIllegalOperationError);
    // A failed creation must leave no audio object behind.
    EXPECT_EQ(sim.capture.liveObjects(), 0u);
}

// Process 5000 is known but maps to kAudioObjectUnknown, and process 1 was never registered. Both
// must come back as no object, so that callers never see the unknown ID as a real one.
TEST_F(ProcessTap, ProcessObjectOnlyForProcessesThatHaveOne)
{
    sim.capture.setProcessObject(4242, 77);
    sim.capture.setProcessObject(5000, kAudioObjectUnknown);

    EXPECT_EQ(SystemAudio::processObject(platform, 4242), std::optional<AudioObjectID>(77));
    EXPECT_EQ(SystemAudio::processObject(platform, 5000), std::nullopt);
    EXPECT_EQ(SystemAudio::processObject(platform, 1), std::nullopt);
}

// The three format fields and the status of reading them are the input; readable says whether a
// format must come out.
struct FormatCase {
    const char* name;
    double sampleRate;
    std::uint32_t channels;
    std::uint32_t formatID;
    OSStatus readStatus;
    bool readable;
};

// ctest lists a parameterised case by what gtest prints for it: its name, not its bytes.
void PrintTo(const FormatCase& test, std::ostream* out) { *out << test.name; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TapFormat : public ProcessTap, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(TapFormat, OnlyAReadablePCMFormatWithRateAndChannels)
{
    const FormatCase& test = GetParam();
    // Starts from a valid stereo float format and overwrites just the fields under test, so a
    // rejection comes from one of them or from the read status.
    AudioStreamBasicDescription description =
        AudioFormat::make(SampleType::float32, 44100, 2, true)->streamDescription();
    description.mSampleRate = test.sampleRate;
    description.mChannelsPerFrame = test.channels;
    description.mFormatID = test.formatID;
    sim.capture.setTapFormat(description);
    SimCaptureFaults faults;
    faults.readTapFormat = test.readStatus;
    sim.capture.setFaults(faults);
    AudioObjectID tap = 0;
    ASSERT_EQ(SystemAudio::createTap(platform, {}, tap), noErr);

    const auto format = SystemAudio::format(platform, tap);

    // An assertion, not an expectation: if a readable case yields nothing, the test ends before
    // the empty optional is dereferenced.
    ASSERT_EQ(format.has_value(), test.readable);
    if (test.readable) {
        EXPECT_EQ(*format, *AudioFormat::make(SampleType::float32, test.sampleRate, test.channels, true));
    }
}

// Each rejected case spoils one thing: a rate of zero or below, no channels, a format other than
// linear PCM, or a read that fails although the format itself is good.
INSTANTIATE_TEST_SUITE_P(
    Formats, TapFormat,
    ::testing::Values(FormatCase{"stereo44k", 44100, 2, kAudioFormatLinearPCM, noErr, true},
                      FormatCase{"mono48k", 48000, 1, kAudioFormatLinearPCM, noErr, true},
                      FormatCase{"rateZero", 0, 2, kAudioFormatLinearPCM, noErr, false},
                      FormatCase{"rateNegative", -48000, 2, kAudioFormatLinearPCM, noErr, false},
                      FormatCase{"noChannels", 48000, 0, kAudioFormatLinearPCM, noErr, false},
                      FormatCase{"notPCM", 48000, 2, kAudioFormatMPEG4AAC, noErr, false},
                      FormatCase{"unreadable", 48000, 2, kAudioFormatLinearPCM, kAudioHardwareUnspecifiedError,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessTap, UIDIsReadBackOrEmpty)
{
    sim.system.uuids = {"11111111-2222-4333-8444-555555555555"};
    AudioObjectID tap = 0;
    ASSERT_EQ(SystemAudio::createTap(platform, {}, tap), noErr);

    EXPECT_EQ(SystemAudio::uid(platform, tap), "11111111-2222-4333-8444-555555555555");
    // An ID that no creation returned; reading its UID gives the empty text, not an error.
    EXPECT_EQ(SystemAudio::uid(platform, tap + 100), "");

    // The same tap was readable a moment ago, so the empty result below comes from the read fault
    // alone.
    SimCaptureFaults faults;
    faults.readTapUID = kAudioHardwareUnspecifiedError;
    sim.capture.setFaults(faults);
    EXPECT_EQ(SystemAudio::uid(platform, tap), "");
}

TEST_F(ProcessTap, AggregateDescriptionNamesThePrivateDeviceAndItsOneTap)
{
    // Two UUIDs for two descriptions: the first call must use up the first and the second call the
    // next, which shows that the UUID is not reused.
    sim.system.uuids = {"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", "99999999-8888-4777-8666-555555555555"};

    EXPECT_EQ(render(SystemAudio::aggregateDeviceDescription(platform, "TAP-UID")),
              "{name:'Ostrel system audio',uid:'" OSTREL_BUNDLE_PREFIX
              ".transcribe.systemaudio.AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE',private:true,tapautostart:true,"
              "taps:[{uid:'TAP-UID',drift:true}]}");
    // A fresh UUID for every device; an unreadable tap UID still gives a description.
    EXPECT_EQ(render(SystemAudio::aggregateDeviceDescription(platform, "")),
              "{name:'Ostrel system audio',uid:'" OSTREL_BUNDLE_PREFIX
              ".transcribe.systemaudio.99999999-8888-4777-8666-555555555555',private:true,tapautostart:true,"
              "taps:[{uid:'',drift:true}]}");
}

}  // namespace
}  // namespace ostrel::testing
