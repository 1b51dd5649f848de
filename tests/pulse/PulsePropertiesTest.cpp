/*
 * Checks how PulseProperties answers property queries from a PulseSnapshot built by hand, with no
 * sound server involved. machine() makes the snapshot from side() and buildDevices(), and the
 * tests wrap it with an object id, an address and sometimes a qualifier into a query. Reads go
 * through readAs() where a table mixes value types, and straight to read() where the exact buffer
 * matters. Writes are judged by the PulseSideWrite they fill in, which names a side and its new
 * volume or mute. The expected numbers come from the volumes and indexes set in machine(), so a
 * change there has to be carried into the tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "platform/AudioHardware.hpp"
#include "platform/linux/pulse/PulseObjectIds.hpp"
#include "platform/linux/pulse/PulseProperties.hpp"
#include "platform/linux/pulse/PulseSnapshot.hpp"

namespace ostrel::platform::pulse {
namespace {

constexpr std::uint32_t glob = kAudioObjectPropertyScopeGlobal;
constexpr std::uint32_t outp = kAudioObjectPropertyScopeOutput;
constexpr std::uint32_t inpt = kAudioObjectPropertyScopeInput;

// These ids have to match the card index 9 and the sink index 12 that machine() uses. The headset
// is keyed by its card, not by its sink 3 or source 5, which is why its id outlives the loss of
// its microphone.
const AudioObjectID headset = *objectID(ObjectKind::card, 9);
const AudioObjectID speakers = *objectID(ObjectKind::sink, 12);

// Builds one sink or source with two channels. Left and right are separate arguments so that a
// test can tell a channel's volume from the main one. Mute is not set here; machine() sets it
// where it matters.
PulseSide side(std::uint32_t index, const std::string& name, std::uint32_t card, pa_volume_t left, pa_volume_t right)
{
    PulseSide result;
    result.index = index;
    result.name = name;
    result.description = name + " description";
    result.card = card;
    result.volume.channels = 2;
    result.volume.values[0] = left;
    result.volume.values[1] = right;
    // The map has two channels like the volume above. libpulse's balance functions need the two
    // counts to agree.
    pa_channel_map_init_stereo(&result.channelMap);
    return result;
}

// A headset card with both sides, as in its headset profile, and lone speakers turned up past
// 100%. withMicrophone false is the same card after a switch to its playback-only profile: the
// device keeps its id and loses its capture side.
PulseSnapshot machine(bool withMicrophone = true)
{
    PulseSnapshot snapshot;
    snapshot.cards = {{9, "bluez_card.headset", "Headset"}};
    // The headset's channels differ on purpose: 0.25 and 0.75 tell the loudest channel from the
    // first one and from the average of 0.5. PA_INVALID_INDEX puts the speakers on no card, so
    // they are a device of their own under their sink's id.
    snapshot.sinks = {side(3, "headset-out", 9, PA_VOLUME_NORM / 4, PA_VOLUME_NORM * 3 / 4),
                      side(12, "speakers", PA_INVALID_INDEX, PA_VOLUME_NORM * 3 / 2, PA_VOLUME_NORM * 3 / 2)};
    if (withMicrophone) {
        snapshot.sources = {side(5, "headset-mic", 9, PA_VOLUME_NORM / 2, PA_VOLUME_NORM / 2)};
        // Muted, so that a mute read has to return 1 and cannot pass on a zeroed value.
        snapshot.sources[0].mute = true;
    }
    snapshot.defaultSinkName = "speakers";
    // Stays set when the microphone is left out, so machine(false) names a default source that its
    // source list does not hold.
    snapshot.defaultSourceName = "headset-mic";
    // Comes after the lists and default names are filled in, because the tests expect card 9, sink
    // 3 and source 5 to answer as one device.
    snapshot.buildDevices();
    return snapshot;
}

using Value = std::variant<std::monostate, float, std::uint32_t, std::string, std::vector<AudioObjectID>>;

// One row of the read table. The type held in value also selects the buffer that readAs() offers,
// so a volume has to be written as a float and a mute as an unsigned integer. An empty value goes
// with a read that fails.
struct ReadCase {
    const char* label;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    OSStatus status;
    Value value;
    std::uint32_t size = 0;  // the size the property reports, when status is noErr
};

// Reads one property into a buffer of the type that like holds; the content of like is ignored.
// The status comes back through outStatus, and callers must check it first, since the float,
// string and list branches return their buffer even after a failure.
Value readAs(const PulseSnapshot& snapshot, AudioObjectID object, const AudioObjectPropertyAddress& address,
             const Value& like, OSStatus& outStatus, const std::string* uid = nullptr)
{
    // A uid travels as the address of a std::string with the size kStringSlotSize, so the string
    // has to live until the read returns. Without one the qualifier is empty, with size 0.
    const PulsePropertyQuery query{snapshot, object, address, uid ? kStringSlotSize : 0u, uid};
    std::uint32_t ioSize = 0;
    if (std::holds_alternative<float>(like)) {
        // No volume is negative, so a read that reports success without writing anything is caught
        // by the comparison.
        float value = -1;
        ioSize = sizeof value;
        outStatus = PulseProperties::read(query, nullptr, ioSize, &value);
        return value;
    }
    if (std::holds_alternative<std::string>(like)) {
        // The read gets the address of a constructed string to fill, not a character buffer.
        std::string value;
        ioSize = kStringSlotSize;
        outStatus = PulseProperties::read(query, nullptr, ioSize, &value);
        return value;
    }
    if (std::holds_alternative<std::vector<AudioObjectID>>(like)) {
        // ioSize goes in as the capacity in bytes and comes back as the bytes written. With 4-byte
        // ids that is 32 in and 8 out for two devices, so the list shrinks to 2 entries before it
        // is compared.
        std::vector<AudioObjectID> ids(8, 0);
        ioSize = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
        outStatus = PulseProperties::read(query, nullptr, ioSize, ids.data());
        ids.resize(ioSize / sizeof(AudioObjectID));
        return ids;
    }
    std::uint32_t value = 0xDEAD;
    ioSize = sizeof value;
    outStatus = PulseProperties::read(query, nullptr, ioSize, &value);
    return outStatus == noErr ? Value{value} : Value{};
}

TEST(PulseProperties, ReadsEveryPropertyOfTheSystemAndTheDevicesFromTheSnapshot)
{
    const PulseSnapshot snapshot = machine();
    // Volumes are fractions of PA_VOLUME_NORM, with element 0 as the main volume and 1 upwards as
    // channels. The headset's main volume is the larger of 0.25 and 0.75, and the speakers' 1.5
    // reads as 1.0. The quarters are exact in binary, so plain equality works for the floats.
    // Sizes are in bytes: two device ids take 8.
    const std::vector<ReadCase> cases = {
        {"device list", kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, glob, 0}, noErr,
         std::vector<AudioObjectID>{headset, speakers}, 8},
        {"default output", kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice, glob, 0}, noErr,
         speakers, 4},
        {"system output", kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultSystemOutputDevice, glob, 0}, noErr,
         speakers, 4},
        {"default input is the card", kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice, glob, 0},
         noErr, headset, 4},
        {"system property off global main", kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, outp, 0},
         kAudioHardwareUnknownPropertyError, {}},
        {"unknown system selector", kAudioObjectSystemObject, {fourCharCode("zzzz"), glob, 0},
         kAudioHardwareUnknownPropertyError, {}},
        {"card name", headset, {kAudioObjectPropertyName, glob, 0}, noErr, std::string("Headset"), kStringSlotSize},
        {"card uid", headset, {kAudioDevicePropertyDeviceUID, glob, 0}, noErr, std::string("bluez_card.headset"),
         kStringSlotSize},
        {"alive", headset, {kAudioDevicePropertyDeviceIsAlive, glob, 0}, noErr, 1u, 4},
        {"name off global", headset, {kAudioObjectPropertyName, outp, 0}, kAudioHardwareUnknownPropertyError, {}},
        {"main volume is the loudest channel", headset, {kAudioDevicePropertyVolumeScalar, outp, 0}, noErr, 0.75f, 4},
        {"channel 1", headset, {kAudioDevicePropertyVolumeScalar, outp, 1}, noErr, 0.25f, 4},
        {"channel 2", headset, {kAudioDevicePropertyVolumeScalar, outp, 2}, noErr, 0.75f, 4},
        {"no channel 3", headset, {kAudioDevicePropertyVolumeScalar, outp, 3}, kAudioHardwareUnknownPropertyError,
         {}},
        {"no wildcard read", headset, {kAudioDevicePropertyVolumeScalar, outp, kAudioObjectPropertyElementWildcard},
         kAudioHardwareUnknownPropertyError, {}},
        {"capture side volume", headset, {kAudioDevicePropertyVolumeScalar, inpt, 0}, noErr, 0.5f, 4},
        {"capture side mute", headset, {kAudioDevicePropertyMute, inpt, 0}, noErr, 1u, 4},
        {"mute has no channels", headset, {kAudioDevicePropertyMute, inpt, 1}, kAudioHardwareUnknownPropertyError,
         {}},
        {"volume of no side", speakers, {kAudioDevicePropertyVolumeScalar, inpt, 0},
         kAudioHardwareUnknownPropertyError, {}},
        {"amplified reads full", speakers, {kAudioDevicePropertyVolumeScalar, outp, 1}, noErr, 1.0f, 4},
        {"streams are counted only", headset, {kAudioDevicePropertyStreams, glob, 0},
         kAudioHardwareUnsupportedOperationError, {}, 8},
        {"no such device", *objectID(ObjectKind::sink, 40), {kAudioObjectPropertyName, glob, 0},
         kAudioHardwareBadObjectError, {}},
    };
    for (const ReadCase& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        OSStatus status = noErr;
        // An empty expected value has variant index 0 and names no buffer type, so a failing case
        // reads into a 32-bit integer. It must still fail with the status of its object or
        // address.
        const Value value = readAs(snapshot, testCase.object, testCase.address,
                                   testCase.value.index() ? testCase.value : Value{0u}, status);
        EXPECT_EQ(status, testCase.status);
        if (status == noErr) {
            EXPECT_EQ(value, testCase.value);
        }
        std::uint32_t size = 0;
        const OSStatus sizeStatus = PulseProperties::size({snapshot, testCase.object, testCase.address}, size);
        // A size is expected when the read succeeds or when the row gives one. The streams row has
        // both a failing read and a size of 8, so its size must succeed, while channel 3 has
        // neither and its size must fail too.
        EXPECT_EQ(sizeStatus == noErr, testCase.size != 0 || testCase.status == noErr);
        if (sizeStatus == noErr) {
            EXPECT_EQ(size, testCase.size);
        }
    }
}

TEST(PulseProperties, StreamsAndTranslationsFollowTheirQualifiers)
{
    const PulseSnapshot snapshot = machine();
    // The scope selects which sides are counted, at 4 bytes a stream: the headset's playback and
    // capture sides give 8 globally and 4 on each side alone.
    const std::vector<std::pair<AudioObjectPropertyAddress, std::uint32_t>> streams = {
        {{kAudioDevicePropertyStreams, glob, 0}, 8},
        {{kAudioDevicePropertyStreams, outp, 0}, 4},
        {{kAudioDevicePropertyStreams, inpt, 0}, 4},
    };
    for (const auto& [address, expected] : streams) {
        std::uint32_t size = 0;
        EXPECT_EQ(PulseProperties::size({snapshot, headset, address}, size), noErr);
        EXPECT_EQ(size, expected);
    }
    std::uint32_t size = 0;
    // A device without a capture side has zero input streams, which is a valid answer. Its volume
    // in the same scope is an unknown property instead.
    EXPECT_EQ(PulseProperties::size({snapshot, speakers, {kAudioDevicePropertyStreams, inpt, 0}}, size), noErr);
    EXPECT_EQ(size, 0u);

    const AudioObjectPropertyAddress translate{kAudioHardwarePropertyTranslateUIDToDevice, glob, 0};
    OSStatus status = noErr;
    const std::string known = "speakers";
    const std::string unknown = "nothing";
    EXPECT_EQ(readAs(snapshot, kAudioObjectSystemObject, translate, 0u, status, &known), Value{speakers});
    EXPECT_EQ(readAs(snapshot, kAudioObjectSystemObject, translate, 0u, status, &unknown), Value{0u});
    EXPECT_EQ(status, noErr) << "an unknown uid is the unknown object, not an error";
    readAs(snapshot, kAudioObjectSystemObject, translate, 0u, status);
    EXPECT_EQ(status, kAudioHardwareBadPropertySizeError) << "a read needs its qualifier";
    EXPECT_EQ(PulseProperties::size({snapshot, kAudioObjectSystemObject, translate}, size), noErr)
        << "a size does not";
    const std::int32_t processID = 4242;
    // A size query may leave the qualifier out, but one that is given still has to fit: a 4-byte
    // process id is refused where a uid string belongs.
    EXPECT_EQ(PulseProperties::size({snapshot, kAudioObjectSystemObject, translate, sizeof processID, &processID},
                                    size),
              kAudioHardwareBadPropertySizeError);

    const AudioObjectPropertyAddress process{kAudioHardwarePropertyTranslatePIDToProcessObject, glob, 0};
    AudioObjectID object = 0;
    std::uint32_t ioSize = sizeof object;
    // The process lookup is passed in by the caller, so the snapshot needs no process list. The
    // other reads pass nullptr because they ask for nothing that needs it.
    EXPECT_EQ(PulseProperties::read({snapshot, kAudioObjectSystemObject, process, sizeof processID, &processID},
                                    [](std::int32_t pid) { return pid == 4242 ? 77u : 0u; }, ioSize, &object),
              noErr);
    EXPECT_EQ(object, 77u);
}

// The card switches to a playback-only profile between a caller's check of its microphone and
// the read that follows: the read answers from its own picture, where the side is gone.
TEST(PulseProperties, ASideThatDisappearsBetweenTwoCallsFailsTheLaterOne)
{
    const PulseSnapshot before = machine(true);
    const PulseSnapshot after = machine(false);
    // Without the device the calls below would fail with a bad object error and say nothing about
    // the missing side.
    ASSERT_NE(after.device(headset), nullptr) << "the card keeps its id";
    const std::vector<AudioObjectPropertyAddress> captureSide = {
        {kAudioDevicePropertyVolumeScalar, inpt, 0},
        {kAudioDevicePropertyVolumeScalar, inpt, 1},
        {kAudioDevicePropertyMute, inpt, 0},
    };
    for (const AudioObjectPropertyAddress& address : captureSide) {
        SCOPED_TRACE(address.mSelector);
        std::uint32_t size = 0;
        // The size learned from the first snapshot is used again for the read and the write on the
        // second, just as a caller caught between the two would do.
        ASSERT_EQ(PulseProperties::size({before, headset, address}, size), noErr);
        bool settable = false;
        ASSERT_EQ(PulseProperties::isSettable({before, headset, address}, settable), noErr);
        EXPECT_TRUE(settable);

        std::uint32_t value = 0;
        std::uint32_t ioSize = size;
        EXPECT_EQ(PulseProperties::read({after, headset, address}, nullptr, ioSize, &value),
                  kAudioHardwareUnknownPropertyError);
        PulseSideWrite write;
        // The same float is offered to the mute address as well. That does no harm, because the
        // write has to fail on the missing side whatever the value is.
        const float level = 0.5f;
        EXPECT_EQ(PulseProperties::write({after, headset, address}, size, &level, write),
                  kAudioHardwareUnknownPropertyError);
        // A refused write leaves no side behind, so there is nothing for a caller to apply.
        EXPECT_EQ(write.side, nullptr);
        EXPECT_EQ(PulseProperties::size({after, headset, address}, size), kAudioHardwareUnknownPropertyError);
    }
    // The render side is as it was.
    float volume = 0;
    std::uint32_t ioSize = sizeof volume;
    EXPECT_EQ(PulseProperties::read({after, headset, {kAudioDevicePropertyVolumeScalar, outp, 0}}, nullptr, ioSize,
                                    &volume),
              noErr);
    EXPECT_FLOAT_EQ(volume, 0.75f);
}

TEST(PulseProperties, WritesStartFromTheSnapshotsSideAndRefuseWhatCannotBeWritten)
{
    const PulseSnapshot snapshot = machine();
    const AudioObjectPropertyAddress main{kAudioDevicePropertyVolumeScalar, outp, 0};
    const AudioObjectPropertyAddress channel2{kAudioDevicePropertyVolumeScalar, outp, 2};

    PulseSideWrite write;
    // Half of the present main volume of 0.75, so both channels halve: with PA_VOLUME_NORM at
    // 65536, the left goes from 16384 to 8192 and the right from 49152 to 24576. The checks allow
    // 1 for rounding.
    float level = 0.375f;
    ASSERT_EQ(PulseProperties::write({snapshot, headset, main}, sizeof level, &level, write), noErr);
    ASSERT_TRUE(write.volume);
    EXPECT_TRUE(write.isSink);
    EXPECT_EQ(write.side->index, 3u);
    EXPECT_FALSE(write.mute);
    // The balance of 1:3 is kept while the loudest channel goes to the new level.
    EXPECT_NEAR(write.volume->values[0], PA_VOLUME_NORM / 8.0, 1);
    EXPECT_NEAR(write.volume->values[1], PA_VOLUME_NORM * 3 / 8.0, 1);

    level = 1.0f;
    // The snapshot is not changed by a write. Channel 1 is therefore back at a quarter here, not
    // at the eighth that the write before worked out.
    ASSERT_EQ(PulseProperties::write({snapshot, headset, channel2}, sizeof level, &level, write), noErr);
    EXPECT_EQ(write.volume->values[0], PA_VOLUME_NORM / 4) << "channel 1 keeps its volume";
    EXPECT_EQ(write.volume->values[1], PA_VOLUME_NORM);

    const std::uint32_t unmute = 0;
    // Reuses the write that still holds a volume from the call before. The checks below require
    // that volume to be gone, so that an unmute does not carry an old level with it.
    ASSERT_EQ(PulseProperties::write({snapshot, headset, {kAudioDevicePropertyMute, inpt, 0}}, sizeof unmute, &unmute,
                                     write),
              noErr);
    EXPECT_FALSE(write.isSink);
    EXPECT_EQ(write.side->index, 5u);
    EXPECT_EQ(write.mute, false);
    EXPECT_FALSE(write.volume);

    struct Refused {
        const char* label;
        AudioObjectPropertyAddress address;
        float value;
        // The size the write is told, which need not be that of value. The name's row claims a
        // whole string slot over a float, so it has to be refused before the data is read.
        std::uint32_t size;
        OSStatus status;
    };
    const std::vector<Refused> refused = {
        {"negative", main, -0.1f, 4, kAudioHardwareIllegalOperationError},
        {"not a number", main, std::numeric_limits<float>::quiet_NaN(), 4, kAudioHardwareIllegalOperationError},
        {"infinite", main, std::numeric_limits<float>::infinity(), 4, kAudioHardwareIllegalOperationError},
        {"short data", main, 0.5f, 2, kAudioHardwareBadPropertySizeError},
        {"the name", {kAudioObjectPropertyName, glob, 0}, 0, kStringSlotSize, kAudioHardwareIllegalOperationError},
        {"no such property of a device", {kAudioHardwarePropertyDevices, glob, 0}, 0, 8, kAudioHardwareUnknownPropertyError},
    };
    for (const Refused& testCase : refused) {
        SCOPED_TRACE(testCase.label);
        // Fresh for each row, so that a null side afterwards shows that the refused write filled
        // nothing in.
        PulseSideWrite untouched;
        EXPECT_EQ(PulseProperties::write({snapshot, headset, testCase.address}, testCase.size, &testCase.value,
                                         untouched),
                  testCase.status);
        EXPECT_EQ(untouched.side, nullptr);
    }
    PulseSideWrite untouched;
    EXPECT_EQ(PulseProperties::write({snapshot, headset, main}, sizeof level, nullptr, untouched),
              kAudioHardwareBadPropertySizeError);
}

TEST(PulseProperties, ListenersGoWhereAChangeCanBeReported)
{
    // Without the microphone, so that the mute row below asks for a listener on a side the card
    // does not have at the moment.
    const PulseSnapshot snapshot = machine(false);
    struct Case {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        bool listenable;
    };
    // Being listenable is not the same as being readable. The wildcard element is accepted here
    // although a volume read refuses it, the device uid can be read but not listened to, and a
    // volume needs the scope of a side, not the global one.
    const std::vector<Case> cases = {
        {kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, glob, 0}, true},
        {kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice, glob, 0}, true},
        {kAudioObjectSystemObject, {kAudioHardwarePropertyTranslateUIDToDevice, glob, 0}, false},
        {headset, {kAudioDevicePropertyVolumeScalar, outp, kAudioObjectPropertyElementWildcard}, true},
        // A side the card may get back on its next profile switch.
        {headset, {kAudioDevicePropertyMute, inpt, kAudioObjectPropertyElementWildcard}, true},
        {headset, {kAudioObjectPropertyName, glob, 0}, true},
        {headset, {kAudioDevicePropertyDeviceUID, glob, 0}, false},
        {headset, {kAudioDevicePropertyVolumeScalar, glob, 0}, false},
        {*objectID(ObjectKind::sink, 40), {kAudioDevicePropertyVolumeScalar, outp, 0}, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(std::to_string(testCase.object) + " " + std::to_string(testCase.address.mSelector));
        EXPECT_EQ(PulseProperties::canListen({snapshot, testCase.object, testCase.address}), testCase.listenable);
    }
}

}  // namespace
}  // namespace ostrel::platform::pulse
