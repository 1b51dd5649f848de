#include "output/JsonLine.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "output/JsonFormat.hpp"

namespace ostrel {

namespace {

void appendValue(std::string& line, const JsonValue& value)
{
    std::visit(
        [&line](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::string>)
                line += jsonString(held);
            else if constexpr (std::is_same_v<Held, bool>)
                line += held ? "true" : "false";
            else if constexpr (std::is_same_v<Held, std::int64_t>)
                line += std::to_string(held);
            else
                line += held.text;
        },
        value.value());
}

// Writes every byte to fd 1. Standard output has no way to report its own failure, so a write
// that cannot complete ends the process as a failure rather than letting a lost line pass.
void writeWhole(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            // The reader may have made our standard output non-blocking; wait until it drains.
            pollfd ready{STDOUT_FILENO, POLLOUT, 0};
            poll(&ready, 1, -1);
        } else {
            _exit(1);
        }
    }
}

}  // namespace

std::mutex& outputLock()
{
    static std::mutex lock;
    return lock;
}

std::string encodeLine(const JsonFields& fields)
{
    std::string line = "{";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first) line += ',';
        first = false;
        line += jsonString(key);
        line += ':';
        appendValue(line, value);
    }
    line += "}\n";
    return line;
}

void writeLine(const JsonFields& fields)
{
    const std::string line = encodeLine(fields);
    std::lock_guard lock(outputLock());
    writeWhole(line);
}

void emit(const JsonFields& fields, int exitCode)
{
    writeLine(fields);
    _exit(exitCode);
}

void fail(Failure code, std::string_view message)
{
    emit({{"error", rawValue(code)}, {"message", message}}, 1);
}

}  // namespace ostrel
