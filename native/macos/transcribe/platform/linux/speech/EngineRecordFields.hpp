#pragma once

// Reading and writing a field of one of the speech engine's private records by its byte offset.
// Only the classes that lend engine records to decoders use it, and only after checking the
// record's layout against the engine's own accessors.

#include <cstddef>
#include <cstring>

namespace ostrel::platform::engine {

template <typename Field>
Field fieldOf(const void* record, std::size_t at)
{
    Field value;
    std::memcpy(&value, static_cast<const unsigned char*>(record) + at, sizeof(Field));
    return value;
}

template <typename Field>
void setField(void* record, std::size_t at, Field value)
{
    std::memcpy(static_cast<unsigned char*>(record) + at, &value, sizeof(Field));
}

}  // namespace ostrel::platform::engine
