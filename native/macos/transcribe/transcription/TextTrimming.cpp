/*
 * Trims UTF-8 text from both ends, one encoded character at a time. A length helper finds the
 * bytes of the outermost sequence, decode turns them into a scalar, and the loop goes on while
 * that is whitespace. The view just shrinks, and its bytes are copied once, at the end.
 */
#include "transcription/TextTrimming.hpp"

#include <cstddef>
#include <cstdint>

namespace ostrel {
namespace {

bool isWhitespaceOrNewline(std::uint32_t scalar)
{
    // The zero-width space U+200B lies just past the 0x2000 to 0x200A range and is kept.
    return (scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x20 || scalar == 0x85 || scalar == 0xA0 ||
           scalar == 0x1680 || (scalar >= 0x2000 && scalar <= 0x200A) || scalar == 0x2028 || scalar == 0x2029 ||
           scalar == 0x202F || scalar == 0x205F || scalar == 0x3000;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The scalar encoded by the bytes, or a value that is no whitespace when they are not one
// well-formed UTF-8 sequence: malformed bytes are kept, never trimmed.
std::uint32_t decode(std::string_view bytes)
{
    constexpr std::uint32_t notWhitespace = 0xFFFFFFFF;
    // Needs at least one byte, which holds because both length helpers start at 1 and the callers
    // stop at empty text.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    std::uint32_t scalar = 0;
    if (lead < 0x80) return lead;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        scalar = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        scalar = lead & 0x0F;
    } else {
        // Four-byte scalars lie above U+FFFF, where no whitespace is.
        return notWhitespace;
    }
    // C2 A0 is a no-break space, but C2 A0 80 comes in as three bytes under a two-byte lead and is
    // kept whole.
    if (bytes.size() != length) return notWhitespace;
    for (std::size_t index = 1; index < length; ++index) {
        const auto byte = static_cast<unsigned char>(bytes[index]);
        if (!isContinuation(byte)) return notWhitespace;
        // For E3 80 80 the scalar goes from 0x3 to 0xC0 to 0x3000, the ideographic space.
        scalar = (scalar << 6) | (byte & 0x3F);
    }
    // C0 A0 would decode to 0x20, but a space must take one byte, so it counts as malformed.
    const bool overlong = length == 2 ? scalar < 0x80 : scalar < 0x800;
    return overlong ? notWhitespace : scalar;
}

std::size_t leadingSequenceLength(std::string_view text)
{
    std::size_t length = 1;
    while (length < text.size() && length < 4 && isContinuation(static_cast<unsigned char>(text[length]))) ++length;
    return length;
}

std::size_t trailingSequenceLength(std::string_view text)
{
    std::size_t length = 1;
    // Walks back over continuation bytes until the lead byte is inside, or four bytes are taken.
    while (length < text.size() && length < 4 &&
           isContinuation(static_cast<unsigned char>(text[text.size() - length])))
        ++length;
    return length;
}

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t length = leadingSequenceLength(text);
        if (!isWhitespaceOrNewline(decode(text.substr(0, length)))) break;
        text.remove_prefix(length);
    }
    // Text of whitespace alone is already empty here, so the result is an empty string.
    while (!text.empty()) {
        const std::size_t length = trailingSequenceLength(text);
        if (!isWhitespaceOrNewline(decode(text.substr(text.size() - length)))) break;
        text.remove_suffix(length);
    }
    return std::string(text);
}

}  // namespace ostrel
