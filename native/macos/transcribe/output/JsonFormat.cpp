#include "output/JsonFormat.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ostrel {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

void appendUtf8(std::string& out, char32_t scalar)
{
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

// Decodes one scalar at `at` and advances past it. Malformed input yields U+FFFD for each maximal
// subpart (the longest prefix of a well-formed sequence, or one byte), the practice Unicode
// recommends and browsers follow, so a stray byte never swallows the valid text after it.
char32_t decodeScalar(std::string_view text, std::size_t& at)
{
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(at++);
    if (lead < 0x80) return lead;
    std::size_t length = 0;
    char32_t scalar = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return replacementCharacter;
    }
    for (std::size_t index = 1; index < length; ++index) {
        if (at >= text.size()) return replacementCharacter;
        const unsigned char next = byte(at);
        if (next < low || next > high) return replacementCharacter;
        scalar = (scalar << 6) | (next & 0x3F);
        ++at;
        low = 0x80;
        high = 0xBF;
    }
    return scalar;
}

}  // namespace

std::string jsonString(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t scalar = decodeScalar(text, at);
        switch (scalar) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        default:
            if (scalar < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(scalar));
                out += escape;
            } else {
                appendUtf8(out, scalar);
            }
        }
    }
    out += '"';
    return out;
}

std::string jsonSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= -86400.0 || seconds >= 86400.0) return "0";
    const auto hundredths = static_cast<std::int64_t>(std::round(seconds * 100.0));
    if (hundredths == 0) return "0.00";
    const std::int64_t whole = hundredths / 100;
    const std::int64_t fraction = std::llabs(hundredths % 100);
    char text[32];
    // A value between -1 and 0 has a whole part of 0, which carries no sign of its own.
    std::snprintf(text, sizeof text, "%s%lld.%02lld", hundredths < 0 && whole == 0 ? "-" : "",
                  static_cast<long long>(whole), static_cast<long long>(fraction));
    return text;
}

std::string jsonUnitInterval(float value)
{
    if (!std::isfinite(value)) return "0";
    const float product = std::round(value * 1000.0f);
    if (product >= 1000.0f) return "1";
    if (product <= 0.0f) return "0";
    std::string digits = std::to_string(static_cast<int>(product));
    digits.insert(0, 3 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    return "0." + digits;
}

}  // namespace ostrel
