/*
 * Walks a file's outermost boxes by adding each one's size to its offset, without looking inside
 * them.
 */
#include "support/Mpeg4Boxes.hpp"

#include <algorithm>
#include <cstdint>

#include "support/Files.hpp"

namespace ostrel::testing {

std::vector<std::string> topLevelBoxes(const std::string& path)
{
    const std::string bytes = readFile(path);
    std::vector<std::string> boxes;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        auto byte = [&](std::size_t i) { return std::uint64_t(std::uint8_t(bytes[i])); };
        // The size is big-endian and counts the 8-byte header: bytes 00 00 00 18 mean 24, so the
        // next box starts 24 bytes on.
        std::uint64_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        boxes.push_back(bytes.substr(at + 4, 4));
        // Size 1 means that the real size follows the type as 64 bits.
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (std::size_t i = 8; i < 16; ++i) size = size << 8 | byte(at + i);
        }
        // Size 0, a box that runs to the end of the file, stops here too, after its type was
        // recorded.
        if (size < 8) break;
        at += size;
    }
    return boxes;
}

bool isFragmented(const std::string& path)
{
    const std::vector<std::string> boxes = topLevelBoxes(path);
    return std::find(boxes.begin(), boxes.end(), "moof") != boxes.end();
}

}  // namespace ostrel::testing
