#include "platform/linux/speech/modelcheck/SenoneDump.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/speech/modelcheck/TextFields.hpp"

namespace ostrel::platform::modelcheck {

namespace {

constexpr std::int64_t maxDumpString = 1000;  // header strings are read into 1000 bytes

}  // namespace

Fault checkSenoneDump(const std::vector<unsigned char>& bytes, const ModelDefinition& definition,
                      const Gaussians& gaussians)
{
    const std::string name = "sendump";
    Cursor file(bytes);
    std::optional<std::int32_t> length = file.i32();
    if (!length) return name + ": cut short";
    // The byte order shows only in whether the title's length is plausible.
    if (*length < 1 || *length > 999) {
        file.swapBytes(true);
        file.seek(0);
        length = file.i32();
        if (*length < 1 || *length > 999) return name + ": title damaged";
    }
    std::int64_t streams = std::int64_t(gaussians.streamLengths.size());
    std::int64_t densities = gaussians.densities;
    std::int64_t senones = definition.senones;
    std::int64_t clusters = 0;
    std::int64_t bits = 8;
    // A title, a header, then header strings up to an empty one; each is read into 1000 bytes.
    for (int index = 0;; ++index) {
        if (index > 0) length = file.i32();
        if (!length) return name + ": header cut short";
        if (index > 1 && *length == 0) break;
        if (*length < 1 || *length > maxDumpString || std::size_t(*length) > file.left()) return name + ": header damaged";
        const std::string_view text(reinterpret_cast<const char*>(file.here()), std::size_t(*length));
        if (index < 2 && text.back() != '\0') return name + ": header damaged";
        const std::string_view line = text.substr(0, text.find('\0'));
        const auto valueOf = [&](std::string_view key) -> std::optional<std::int64_t> {
            if (line.substr(0, key.size()) != key) return std::nullopt;
            return wholeNumber(line.substr(key.size()));
        };
        if (index >= 2) {
            for (const auto& [key, value] : {std::pair{"feature_count ", &streams}, {"mixture_count ", &densities},
                                             {"model_count ", &senones}, {"cluster_count ", &clusters},
                                             {"cluster_bits ", &bits}}) {
                if (line.substr(0, std::strlen(key)) == key) {
                    const std::optional<std::int64_t> number = valueOf(key);
                    if (!number) return name + ": header damaged";
                    *value = *number;
                }
            }
        }
        file.skip(std::size_t(*length));
    }
    std::int64_t rows = densities;
    std::int64_t columns = senones;
    if (clusters == 0) {
        const std::optional<std::int32_t> r = file.i32();
        const std::optional<std::int32_t> c = file.i32();
        if (!r || !c) return name + ": dimensions cut short";
        rows = *r;
        columns = *c;
    }
    // The senone count of a text model definition is not read here: the file's own stands in.
    if (definition.isText && senones == 0) senones = columns;
    if (streams != std::int64_t(gaussians.streamLengths.size()) || densities != gaussians.densities ||
        (!definition.isText && senones != definition.senones)) {
        return name + ": does not match the model definition or the gaussians";
    }
    // The engine sizes its tables by the gaussians and the model definition but fills them by the
    // rows and columns the file gives.
    if (rows != densities || columns != senones) return name + ": dimensions out of range";
    if (clusters != 0 && clusters != 15 && clusters != 16) return name + ": cluster count out of range";
    if (bits != 8 && bits != 4) return name + ": cluster bits out of range";
    const std::int64_t codebook = clusters == 15 ? 16 : clusters;
    const std::int64_t step = bits == 4 ? (columns + 1) / 2 : columns;
    if (std::int64_t(file.left()) < codebook + streams * rows * step) return name + ": weights cut short";
    return {};
}

}  // namespace ostrel::platform::modelcheck
