#pragma once

// The byte rules of property data, for every implementation of the audio-hardware contracts, so
// that the same call answers the same status whatever backend serves it:
//
// - A read into a null outData, or into fewer bytes than the value takes, fails with
//   kAudioHardwareBadPropertySizeError ('!siz') and writes nothing; on success ioSize becomes
//   the number of bytes written.
// - A list of object ids is cut to the whole ids that fit (a list that grew since its size was
//   asked reads as its first ids, as the platform does).
// - A qualifier is read only when it is present and exactly the size its property expects.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioHardware.hpp"
#include "platform/PropertyList.hpp"

namespace ostrel::platform {

// Writes a fixed-size value (a flag, an id, a float, a stream description).
template <typename Value>
OSStatus writePropertyValue(const Value& value, std::uint32_t& ioSize, void* outData)
{
    if (!outData || ioSize < sizeof(Value)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, &value, sizeof(Value));
    ioSize = sizeof(Value);
    return noErr;
}

// Writes a string into the std::string slot outData points at.
inline OSStatus writePropertyString(const std::string& value, std::uint32_t& ioSize, void* outData)
{
    if (!outData || ioSize < kStringSlotSize) return kAudioHardwareBadPropertySizeError;
    *static_cast<std::string*>(outData) = value;
    ioSize = kStringSlotSize;
    return noErr;
}

inline OSStatus writePropertyIDs(const std::vector<AudioObjectID>& ids, std::uint32_t& ioSize, void* outData)
{
    if (!outData) return kAudioHardwareBadPropertySizeError;
    const std::size_t count = std::min<std::size_t>(ioSize / sizeof(AudioObjectID), ids.size());
    std::memcpy(outData, ids.data(), count * sizeof(AudioObjectID));
    ioSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
    return noErr;
}

// A fixed-size qualifier, such as the process id of 'id2p'.
template <typename Value>
std::optional<Value> qualifierValue(std::uint32_t qualifierSize, const void* qualifier)
{
    if (!qualifier || qualifierSize != sizeof(Value)) return std::nullopt;
    Value value;
    std::memcpy(&value, qualifier, sizeof(Value));
    return value;
}

// A string qualifier, such as the UID of 'uidd'; nullptr when absent or of another size.
inline const std::string* qualifierString(std::uint32_t qualifierSize, const void* qualifier)
{
    if (!qualifier || qualifierSize != kStringSlotSize) return nullptr;
    return static_cast<const std::string*>(qualifier);
}

// The "uid" of each entry of an aggregate device description's "taps", in order; no value for an
// entry that names none.
inline std::vector<std::optional<std::string>> tapUIDs(const PropertyListDictionary& aggregateDescription)
{
    std::vector<std::optional<std::string>> uids;
    const PropertyListValue* taps = find(aggregateDescription, "taps");
    const auto* list = taps ? std::get_if<PropertyListArray>(&taps->value) : nullptr;
    if (!list) return uids;
    for (const PropertyListValue& entry : *list) {
        const auto* tap = std::get_if<PropertyListDictionary>(&entry.value);
        const PropertyListValue* uid = tap ? find(*tap, "uid") : nullptr;
        const auto* text = uid ? std::get_if<std::string>(&uid->value) : nullptr;
        uids.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
    }
    return uids;
}

}  // namespace ostrel::platform
