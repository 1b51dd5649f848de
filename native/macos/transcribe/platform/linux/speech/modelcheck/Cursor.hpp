#pragma once

// A model file's bytes: read whole, then walked by a cursor that never reads past their end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform::modelcheck {

// What is wrong with a file, as the check reports it; empty when nothing is.
using Fault = std::string;

// The engine reads header lines with fgets into 16 KiB.
inline constexpr std::size_t maxHeaderLine = 16383;

// The whole regular file; none when it cannot be read or is too large for the engine's 32-bit
// sizes and offsets.
std::optional<std::vector<unsigned char>> readWhole(const std::string& path);

// Reads a file's numbers in its own byte order, never past its end.
class Cursor {
public:
    explicit Cursor(const std::vector<unsigned char>& bytes) : data_(bytes.data()), size_(bytes.size()) {}

    std::size_t at() const { return at_; }
    std::size_t left() const { return size_ - at_; }
    bool atEnd() const { return at_ == size_; }
    void swapBytes(bool swap) { swap_ = swap; }
    bool swapsBytes() const { return swap_; }
    const unsigned char* here() const { return data_ + at_; }

    bool skip(std::size_t count)
    {
        if (count > left()) return false;
        at_ += count;
        return true;
    }
    // An unsigned word in the file's byte order.
    template <typename Word>
    std::optional<Word> word()
    {
        static_assert(sizeof(Word) == 2 || sizeof(Word) == 4);
        if (left() < sizeof(Word)) return std::nullopt;
        Word value;
        std::memcpy(&value, here(), sizeof(Word));
        at_ += sizeof(Word);
        if (!swap_) return value;
        if constexpr (sizeof(Word) == 2) return __builtin_bswap16(value);
        else return __builtin_bswap32(value);
    }
    bool seek(std::size_t offset)
    {
        if (offset > size_) return false;
        at_ = offset;
        return true;
    }
    std::optional<std::uint32_t> u32() { return word<std::uint32_t>(); }
    std::optional<std::int32_t> i32()
    {
        const std::optional<std::uint32_t> value = u32();
        if (!value) return std::nullopt;
        return std::int32_t(*value);
    }
    std::optional<std::uint16_t> u16() { return word<std::uint16_t>(); }
    // One line without its newline; none when no newline comes within the engine's line length.
    std::optional<std::string_view> line()
    {
        const std::size_t reach = std::min(left(), maxHeaderLine);
        const void* newline = std::memchr(here(), '\n', reach);
        if (newline == nullptr) return std::nullopt;
        const std::size_t length = std::size_t(static_cast<const unsigned char*>(newline) - here());
        const std::string_view text(reinterpret_cast<const char*>(here()), length);
        at_ += length + 1;
        return text;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool swap_ = false;
};

}  // namespace ostrel::platform::modelcheck
