#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::testing {

// The bytes of the named section of a 64-bit ELF file; no value when the file cannot be read, is
// no such file, or has no section of that name.
std::optional<std::string> readElfSection(const std::string& path, std::string_view name);

}  // namespace ostrel::testing
