/*
 * Runs command lines through the shell for tests and quotes words for use in them.
 */
#include "support/Shell.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace ostrel::testing {

bool runQuietly(const std::string& command)
{
    // The parentheses make the redirection cover the whole command, so in "a; b" both are
    // silenced.
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

std::string outputOf(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(("(" + command + ") 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> buffer{};
    for (std::size_t count; (count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        output.append(buffer.data(), count);
    pclose(pipe);
    return output;
}

std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so it closes, escapes and reopens
    // them: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace ostrel::testing
