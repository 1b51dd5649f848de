#include "platform/linux/speech/modelcheck/TrieLanguageModel.hpp"

#include <bit>
#include <cstdint>
#include <optional>

namespace ostrel::platform::modelcheck {

namespace {

std::uint32_t bitsFor(std::uint32_t maximum)
{
    return maximum == 0 ? 0 : std::uint32_t(std::bit_width(maximum));
}

// A packed table of the trie: entries of `width` bits, a next-level pointer of `pointerBits` at
// `pointerAt` within each, one extra entry at the end holding the last pointer.
std::uint32_t readBits(const unsigned char* base, std::uint64_t bit, std::uint32_t length)
{
    std::uint64_t word = 0;
    std::memcpy(&word, base + bit / 8, 8);
    return std::uint32_t((word >> (bit % 8)) & ((std::uint64_t(1) << length) - 1));
}

}  // namespace

Fault checkTrieLanguageModel(Cursor& file, std::vector<std::string>& words)
{
    const std::string name = "language model";
    file.skip(trieHeader.size());
    if (file.left() < 1) return name + ": cut short";
    const int order = *file.here();
    file.skip(1);
    if (order < 1 || order > maxLanguageModelOrder) return name + ": order out of range";
    std::uint32_t counts[maxLanguageModelOrder] = {};
    for (int level = 0; level < order; ++level) {
        const std::optional<std::uint32_t> count = file.u32();
        if (!count) return name + ": counts cut short";
        counts[level] = *count;
    }
    // Word ids and pointers are packed into at most 25 bits.
    for (int level = 0; level < order; ++level) {
        if (counts[level] == 0 || counts[level] >= (1u << 25)) return name + ": counts out of range";
    }
    if (order > 1) {
        // The quantisation tables: 2^16 floats per probability and per back-off table.
        const std::uint64_t tables = std::uint64_t(order - 2) * 2 * 65536 * 4 + 65536 * 4;
        if (!file.skip(4) || !file.skip(tables)) return name + ": quantisation tables cut short";
    }
    // Unigrams: probability, back-off, and where their successors begin in the next level. The
    // engine looks successors up only within these ranges, so entries past the last one reached
    // are never read (and the engine's own writer leaves them zero).
    if (file.left() / 12 < std::uint64_t(counts[0]) + 1) return name + ": unigrams cut short";
    std::uint32_t reached = 0;
    for (std::uint32_t word = 0; word <= counts[0]; ++word) {
        file.skip(8);
        const std::uint32_t next = *file.u32();
        if (order > 1 && (next < reached || next > counts[1])) return name + ": unigram out of range";
        reached = next;
    }
    const std::uint32_t wordBits = bitsFor(counts[0]);
    for (int level = 1; level < order; ++level) {
        const bool isLast = level == order - 1;
        const std::uint32_t quantBits = isLast ? 16 : 32;
        const std::uint32_t pointerBits = isLast ? 0 : bitsFor(counts[level + 1]);
        const std::uint64_t width = wordBits + quantBits + pointerBits;
        // The engine pads each table with a 64-bit word so that its reads stay inside.
        const std::uint64_t size = ((1 + std::uint64_t(counts[level])) * width + 7) / 8 + 8;
        if (file.left() < size) return name + ": n-grams cut short";
        if (!isLast) {
            std::uint32_t next = 0;
            for (std::uint64_t entry = 0; entry <= reached; ++entry) {
                const std::uint32_t pointer = readBits(file.here(), entry * width + wordBits + quantBits, pointerBits);
                if (pointer < next || pointer > counts[level + 1]) return name + ": n-gram out of range";
                next = pointer;
            }
            reached = next;
        }
        file.skip(size);
    }
    // The words, one after another, each ending in a zero byte.
    const std::optional<std::int32_t> length = file.i32();
    if (!length || *length < 1 || std::size_t(*length) != file.left()) return name + ": words cut short";
    if (file.here()[*length - 1] != '\0') return name + ": words cut short";
    std::uint32_t ends = 0;
    for (std::int32_t at = 0; at < *length; ++at) ends += file.here()[at] == '\0';
    if (ends != counts[0]) return name + ": word count does not match";
    words.reserve(counts[0]);
    for (const char* word = reinterpret_cast<const char*>(file.here()); words.size() < counts[0];
         word += words.back().size() + 1) {
        words.emplace_back(word);
    }
    return {};
}

}  // namespace ostrel::platform::modelcheck
