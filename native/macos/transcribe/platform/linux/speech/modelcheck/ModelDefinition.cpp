/*
 * Walks a binary model definition in file order: magic, header, counts, phone names, context tree,
 * phones, senone sequences. The counts are bounded first, since each later section is measured and
 * its indices are judged by them. Each table's size is compared with the bytes left before its
 * loop, which lets the loops read numbers without testing each one. The definition is filled in
 * only after the last section has passed. A file without the binary magic is tried as text, where
 * only the version line is looked at.
 */
#include "platform/linux/speech/modelcheck/ModelDefinition.hpp"

#include <cstring>

namespace ostrel::platform::modelcheck {

namespace {

constexpr std::int64_t wordPositions = 4;  // the context tree's first level

Fault checkTextModelDefinition(Cursor& file, ModelDefinition& definition)
{
    // The engine skips comment lines, then wants its version number.
    for (;;) {
        const std::optional<std::string_view> line = file.line();
        if (!line) return "mdef: neither a binary nor a text model definition";
        if (!line->empty() && (*line)[0] == '#') continue;
        if (line->substr(0, 3) != "0.3") return "mdef: neither a binary nor a text model definition";
        // The counts stay 0 for a text definition, so isText has to be looked at before they are
        // compared with another file's.
        definition.isText = true;
        return {};
    }
}

}  // namespace

Fault checkModelDefinition(const std::vector<unsigned char>& bytes, ModelDefinition& definition)
{
    Cursor file(bytes);
    if (bytes.size() < 4 || (std::memcmp(bytes.data(), "BMDF", 4) != 0 && std::memcmp(bytes.data(), "FDMB", 4) != 0)) {
        return checkTextModelDefinition(file, definition);
    }
    // "FDMB" is "BMDF" with its four bytes reversed, the mark of a file written in the other byte
    // order. This must be set before the first number is read.
    file.swapBytes(std::memcmp(bytes.data(), "FDMB", 4) == 0);
    file.skip(4);
    const std::optional<std::int32_t> version = file.i32();
    const std::optional<std::int32_t> headerLength = file.i32();
    if (!version || *version < 0 || *version > 1) return "mdef: unknown version";
    if (!headerLength || *headerLength < 0 || !file.skip(std::size_t(*headerLength))) return "mdef: header cut short";
    std::int32_t count[10];
    for (std::int32_t& value : count) {
        const std::optional<std::int32_t> read = file.i32();
        if (!read) return "mdef: counts cut short";
        value = *read;
    }
    // The names follow the order of the counts in the file, so they cannot be rearranged. The last
    // count is not used: the silence phone is looked for by name below.
    const auto [ciPhones, phones, emittingStates, ciSenones, senones, matrices, sequences, contexts, treeNodes, silence] =
        count;
    (void)contexts;
    (void)silence;
    if (ciPhones < 1 || ciPhones > maxPhones || phones < ciPhones) return "mdef: phone counts out of range";
    if (emittingStates < 1 || emittingStates > maxEmittingStates) return "mdef: states per phone out of range";
    if (ciSenones < 1 || senones < ciSenones || senones > maxSenones) return "mdef: senone counts out of range";
    if (matrices < 1 || sequences < 1 || sequences > maxSenones) return "mdef: matrix or sequence count out of range";
    if (treeNodes < wordPositions) return "mdef: context tree too small";

    // Phone names, each ending in a zero byte, in the order the engine's binary search expects.
    const std::size_t namesStart = file.at();
    std::string_view previous;
    bool hasSilence = false;
    for (std::int32_t phone = 0; phone < ciPhones; ++phone) {
        const void* end = std::memchr(file.here(), 0, file.left());
        if (end == nullptr) return "mdef: phone names cut short";
        const std::string_view name(reinterpret_cast<const char*>(file.here()),
                                    std::size_t(static_cast<const unsigned char*>(end) - file.here()));
        // The comparison is strict, so a repeated name is refused too. The first phone has no
        // predecessor to be compared with.
        if (phone > 0 && !(previous < name)) return "mdef: phone names out of order";
        hasSilence = hasSilence || name == "SIL";
        previous = name;
        file.skip(name.size() + 1);
    }
    // Without a silence phone the engine gives its silence words phone -1.
    if (!hasSilence) return "mdef: no silence phone";
    const std::size_t namesLength = file.at() - namesStart;
    // The names are padded to a multiple of 4 counted from their own start, not from the start of
    // the file: 10 bytes of names give (10 + 3) & ~3 = 12, so 2 bytes of padding are passed over,
    // while 12 stay 12.
    if (!file.seek(namesStart + ((namesLength + 3) & ~std::size_t(3)))) return "mdef: context tree cut short";

    // Context tree: the engine walks it by the child offsets and returns the leaves' phone ids,
    // -1 where a context has no phone of its own.
    if (file.left() / 8 < std::size_t(treeNodes)) return "mdef: context tree cut short";
    for (std::int32_t node = 0; node < treeNodes; ++node) {
        file.u16();
        const std::int16_t children = std::int16_t(*file.u16());
        const std::int32_t link = *file.i32();
        if (children < 0) return "mdef: context tree node out of range";
        // A node without children is a leaf whose link is a phone id or -1. Otherwise the link is
        // the first child's index and the whole run must lie in the tree: link 10 with 3 children
        // needs at least 13 nodes. The sum is taken in 64 bits because the link may be near the
        // 32-bit limit.
        if (children == 0 ? (link < -1 || link >= phones) : (link < 0 || std::int64_t(link) + children > treeNodes)) {
            return "mdef: context tree node out of range";
        }
    }
    // Phones: senone sequence, transition matrix and, for context phones, the phones around them.
    if (file.left() / 12 < std::size_t(phones)) return "mdef: phones cut short";
    for (std::int32_t phone = 0; phone < phones; ++phone) {
        const std::int32_t sequence = *file.i32();
        const std::int32_t matrix = *file.i32();
        // These four are single bytes, so they are looked at in place and not swapped.
        const unsigned char* info = file.here();
        file.skip(4);
        if (sequence < 0 || sequence >= sequences || matrix < 0 || matrix >= matrices) return "mdef: phone out of range";
        // Context-independent phones come first and their four bytes are not judged. For the
        // others the first byte is a word position below 4 and the rest are context-independent
        // phones.
        if (phone >= ciPhones && (info[0] >= wordPositions || info[1] >= ciPhones || info[2] >= ciPhones ||
                                  info[3] >= ciPhones)) {
            return "mdef: phone context out of range";
        }
    }
    const std::optional<std::int32_t> sequenceLength = file.i32();
    // The table may be longer than needed but not shorter: 1000 sequences of 3 states need 3000
    // entries. All announced entries must be in the file, though only the needed ones are checked.
    if (!sequenceLength || *sequenceLength < std::int64_t(sequences) * emittingStates) return "mdef: senone sequences cut short";
    if (file.left() / 2 < std::size_t(*sequenceLength)) return "mdef: senone sequences cut short";
    for (std::int64_t entry = 0; entry < std::int64_t(sequences) * emittingStates; ++entry) {
        if (*file.u16() >= senones) return "mdef: senone out of range";
    }
    definition.ciPhones = ciPhones;
    definition.phones = phones;
    definition.emittingStates = emittingStates;
    definition.senones = senones;
    definition.transitionMatrices = matrices;
    return {};
}

}  // namespace ostrel::platform::modelcheck
