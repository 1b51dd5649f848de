/*
 * Reads a whole ELF file into memory and finds a section by walking the section header table and
 * comparing names from the section name table. Offsets taken from the file are checked against its
 * size before bytes are copied out.
 */
#include "sandbox/ElfSection.hpp"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>

namespace ostrel::testing {

namespace {

template <typename Record>
std::optional<Record> recordAt(const std::string& file, std::uint64_t offset)
{
    // The first test must come first: with an offset past the end, the unsigned subtraction would
    // wrap to a huge number and pass.
    if (offset > file.size() || file.size() - offset < sizeof(Record)) return std::nullopt;
    Record record;
    // Copied because the offset may not be aligned for the record type.
    std::memcpy(&record, file.data() + offset, sizeof record);
    return record;
}

}  // namespace

std::optional<std::string> readElfSection(const std::string& path, std::string_view name)
{
    // Opened at the end so that tellg gives the file size.
    std::ifstream stream(path, std::ios::binary | std::ios::ate);
    if (!stream) return std::nullopt;
    std::string file(static_cast<std::size_t>(stream.tellg()), '\0');
    if (!stream.seekg(0).read(file.data(), static_cast<std::streamsize>(file.size()))) return std::nullopt;
    const auto header = recordAt<Elf64_Ehdr>(file, 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_shentsize != sizeof(Elf64_Shdr)) {
        return std::nullopt;
    }
    const auto sectionAt = [&](std::uint64_t index) {
        return recordAt<Elf64_Shdr>(file, header->e_shoff + index * sizeof(Elf64_Shdr));
    };
    const auto names = sectionAt(header->e_shstrndx);
    if (!names || names->sh_offset > file.size()) return std::nullopt;
    for (std::uint64_t index = 0; index < header->e_shnum; ++index) {
        const auto section = sectionAt(index);
        if (!section) return std::nullopt;
        const std::uint64_t nameAt = names->sh_offset + section->sh_name;
        if (nameAt >= file.size()) continue;
        // c_str() ends in a null byte, so even an unterminated name stops at the end of the file.
        if (std::string_view(file.c_str() + nameAt) != name) continue;
        if (section->sh_offset > file.size() || file.size() - section->sh_offset < section->sh_size) return std::nullopt;
        return file.substr(section->sh_offset, section->sh_size);
    }
    return std::nullopt;
}

}  // namespace ostrel::testing
