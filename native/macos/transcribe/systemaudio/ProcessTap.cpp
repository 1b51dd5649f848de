/*
 * Creates a private tap on the system's audio output and reads back what is needed to use it.
 * createTap yields the object that format() and uid() query, and aggregateDeviceDescription builds
 * the dictionary for a device that contains the tap, named by its UID. processObject turns a pid
 * into the kind of object id that createTap's exclusion list takes.
 */
#include "systemaudio/ProcessTap.hpp"

#include <utility>

namespace ostrel::SystemAudio {

using namespace platform;

namespace {

constexpr AudioObjectPropertyAddress globalMain(std::uint32_t selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

}  // namespace

OSStatus createTap(const Platform& platform, const std::vector<AudioObjectID>& excluding, AudioObjectID& into)
{
    TapDescription description = TapDescription::monoGlobalTapButExcludeProcesses(excluding);
    description.uuid = platform.system.makeUUID();
    description.isPrivate = true;
    description.muteBehavior = 0;
    return platform.audioCapture.createProcessTap(description, into);
}

std::optional<AudioObjectID> processObject(const Platform& platform, std::int32_t pid)
{
    const AudioObjectPropertyAddress address = globalMain(kAudioHardwarePropertyTranslatePIDToProcessObject);
    AudioObjectID object = kAudioObjectUnknown;
    std::uint32_t size = sizeof(object);
    // The pid travels as the property's qualifier, and the object id comes back as its data.
    const OSStatus status = platform.audioHardware.getPropertyData(kAudioObjectSystemObject, address, sizeof(pid),
                                                                   &pid, size, &object);
    // A successful status is not enough: the unknown object means the pid has no audio object.
    if (status != noErr || object == kAudioObjectUnknown) return std::nullopt;
    return object;
}

std::optional<AudioFormat> format(const Platform& platform, AudioObjectID ofTap)
{
    AudioStreamBasicDescription description{};
    std::uint32_t size = sizeof(description);
    const OSStatus status =
        platform.audioHardware.getPropertyData(ofTap, globalMain(kAudioTapPropertyFormat), 0, nullptr, size, &description);
    // Written as a negated comparison so that a NaN sample rate is rejected along with zero and
    // negative ones.
    if (status != noErr || !(description.mSampleRate > 0) || description.mChannelsPerFrame == 0) return std::nullopt;
    return AudioFormat::fromStreamDescription(description);
}

std::string uid(const Platform& platform, AudioObjectID ofTap)
{
    std::string text;
    std::uint32_t size = kStringSlotSize;
    const OSStatus status =
        platform.audioHardware.getPropertyData(ofTap, globalMain(kAudioTapPropertyUID), 0, nullptr, size, &text);
    // An empty string stands for failure, so check for it before building a device description
    // from the result.
    if (status != noErr) return {};
    return text;
}

PropertyListDictionary aggregateDeviceDescription(const Platform& platform, const std::string& tapUID)
{
    PropertyListDictionary tap{
        {"uid", {tapUID}},
        {"drift", {true}},
    };
    // The device UID ends in a fresh UUID on each call, so descriptions built for separate
    // recordings do not share one.
    return {
        {"name", {std::string("Ostrel system audio")}},
        {"uid", {std::string(OSTREL_BUNDLE_PREFIX ".transcribe.systemaudio.") + platform.system.makeUUID()}},
        {"private", {true}},
        {"tapautostart", {true}},
        {"taps", {PropertyListArray{PropertyListValue{std::move(tap)}}}},
    };
}

}  // namespace ostrel::SystemAudio
