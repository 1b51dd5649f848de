#pragma once

// Object ids of the Pulse backend. A device's id comes from the server's own index of the card,
// sink or source it stands for, so another process (or a later run) computes the same id while
// the device exists. Each kind of object has a range of its own: the top byte names the kind,
// the low 24 bits hold the index, so ids of different kinds never collide.

#include <cstdint>
#include <optional>

#include "platform/AudioTypes.hpp"

namespace ostrel::platform::pulse {

enum class ObjectKind : std::uint32_t {
    card = 0x01,
    sink = 0x02,
    source = 0x03,
    process = 0x04,
    tap = 0x05,
    aggregateDevice = 0x06,
};

inline constexpr std::uint32_t kIndexBits = 24;
inline constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;

// No value when the index does not fit in its range (an id for it would collide).
inline std::optional<AudioObjectID> objectID(ObjectKind kind, std::uint32_t index)
{
    if (index > kIndexMask) return std::nullopt;
    return (static_cast<std::uint32_t>(kind) << kIndexBits) | index;
}

inline std::optional<ObjectKind> kindOf(AudioObjectID id)
{
    const std::uint32_t kind = id >> kIndexBits;
    if (kind < static_cast<std::uint32_t>(ObjectKind::card) ||
        kind > static_cast<std::uint32_t>(ObjectKind::aggregateDevice)) {
        return std::nullopt;
    }
    return static_cast<ObjectKind>(kind);
}

inline std::uint32_t indexOf(AudioObjectID id) { return id & kIndexMask; }

}  // namespace ostrel::platform::pulse
