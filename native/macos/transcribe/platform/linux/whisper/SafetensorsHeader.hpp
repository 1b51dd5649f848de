#pragma once

// The header of a safetensors file: an 8-byte little-endian length, then that many bytes of JSON
// naming each tensor's dtype, shape and byte range (relative to the end of the header). Every
// number in it comes from outside, so it is checked against the file before anything uses it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::whisper {

enum class TensorType { F32, F16, BF16 };

struct TensorEntry {
    TensorType type = TensorType::F32;
    std::vector<std::int64_t> shape;
    // Byte range within the file (absolute, not relative to the header).
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

struct SafetensorsHeader {
    std::uint64_t fileSize = 0;
    std::map<std::string, TensorEntry> tensors;
};

// The checked header, or nothing when the file is missing, cut short or its header is malformed:
// a length past the end, JSON that does not parse, an unknown dtype, a byte range outside the
// data or overlapping another, or a range whose size is not what dtype and shape make.
std::optional<SafetensorsHeader> readSafetensorsHeader(const std::string& path);

}  // namespace ostrel::platform::whisper
