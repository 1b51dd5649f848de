#pragma once

// Reading and writing a field of one of the speech engine's private records by its byte offset.
// Only the classes that lend engine records to decoders use it, and only after checking the
// record's layout against the engine's own accessors.

#include <malloc.h>

#include <cstddef>
#include <cstring>

namespace ostrel::platform::engine {

// Whether the engine's allocation at record spans at least that many bytes. The engine allocates
// each record and array on the C heap by itself, so the allocation's own size says how far a read
// may go before anything in it is read: a smaller record of another release is refused unread.
inline bool holds(const void* record, std::size_t bytes)
{
    return record != nullptr && malloc_usable_size(const_cast<void*>(record)) >= bytes;
}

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
