/*
 * Checks the numeric parameter files, which share one frame: a text header, a byte-order mark,
 * dimensions, values and perhaps a checksum. Each check opens the frame, reads its dimensions and
 * values through the summing readers, and closes the frame, which compares the sum and wants the
 * file to end there. Every data word must therefore be read once and in order, even where its
 * value does not matter. The transition matrices are also held against the model definition, and
 * the mixture weights against both it and the gaussians, so those have to be checked first.
 */
#include "platform/linux/speech/modelcheck/ParameterFiles.hpp"

#include <bit>
#include <cmath>
#include <optional>
#include <string_view>

#include "platform/linux/speech/modelcheck/TextFields.hpp"

namespace ostrel::platform::modelcheck {

namespace {

constexpr std::int64_t maxHeaderArguments = 32;  // s3 header name/value pairs
constexpr std::size_t maxHeaderWord = 4095;      // scanned with %s into 4 KiB
constexpr std::uint32_t byteOrderMark = 0x11223344;

// The data of an s3 file, after its text header and byte-order mark, with the running checksum the
// engine verifies when the header announces one.
struct ParameterFile {
    explicit ParameterFile(const std::vector<unsigned char>& bytes) : cursor(bytes) {}
    Cursor cursor;
    bool hasChecksum = false;
    std::uint32_t checksum = 0;

    // Data words go through here and not straight through the cursor, or they would be missing
    // from the checksum.
    std::optional<std::int32_t> number()
    {
        const std::optional<std::uint32_t> value = cursor.u32();
        // The sum is rotated left by 20 bits before the word is added: after a first word 1 it is
        // 1, and a second word 5 makes it 1048576 + 5 = 1048581. The word is added after any byte
        // swap, so both byte orders give the same sum.
        if (value) checksum = ((checksum << 20) | (checksum >> 12)) + *value;
        return value ? std::optional<std::int32_t>(std::int32_t(*value)) : std::nullopt;
    }
    std::optional<float> real()
    {
        const std::optional<std::int32_t> bits = number();
        return bits ? std::optional<float>(std::bit_cast<float>(*bits)) : std::nullopt;
    }
    // Floats the engine reads without using them as sizes or indices: only there and summed.
    bool skipReals(std::int64_t count)
    {
        // The count is measured against the bytes left before the loop, so a huge one fails at
        // once and no read inside the loop can come back empty.
        if (count < 0 || std::uint64_t(count) > cursor.left() / 4) return false;
        for (std::int64_t index = 0; index < count; ++index) number();
        return true;
    }
};

// On success the cursor stands on the first data word with its byte order set and nothing summed
// yet.
Fault openParameterFile(const std::string& name, ParameterFile& file)
{
    Cursor& cursor = file.cursor;
    const std::optional<std::string_view> first = cursor.line();
    if (!first) return name + ": header cut short";
    if (*first == "s3") {
        int arguments = 0;
        for (;;) {
            const std::optional<std::string_view> line = cursor.line();
            if (!line) return name + ": header cut short";
            const std::vector<std::string_view> words = wordsOf(*line);
            // The tests below look at the first word, so a blank line has to be refused here.
            if (words.empty()) return name + ": header damaged";
            for (const std::string_view word : words) {
                if (word.size() > maxHeaderWord) return name + ": header damaged";
            }
            if (words[0] == "endhdr") break;
            if (words[0][0] == '#') continue;
            // Comments and the end marker are dealt with above and do not count. The 32nd pair
            // still passes, the 33rd fails.
            if (words.size() < 2 || ++arguments > maxHeaderArguments) return name + ": header damaged";
            // The name alone turns the checksum on; the value beside it is not looked at.
            if (words[0] == "chksum0") file.hasChecksum = true;
        }
    } else {
        // The older form: a version line, then comments up to their end marker.
        if (wordsOf(*first).empty() || wordsOf(*first)[0].size() > maxHeaderWord) return name + ": header damaged";
        for (;;) {
            const std::optional<std::string_view> line = cursor.line();
            if (!line) return name + ": header cut short";
            if (*line == "*end_comment*") break;
        }
    }
    const std::optional<std::uint32_t> mark = cursor.u32();
    // The mark is read straight from the cursor to keep it out of the checksum. Read in the wrong
    // order it appears as 0x44332211, and everything after it needs swapping. If the file ends
    // here there is no value, which equals neither mark and falls through to the fault.
    if (mark == byteOrderMark) return {};
    if (mark == __builtin_bswap32(byteOrderMark)) {
        cursor.swapBytes(true);
        return {};
    }
    return name + ": no byte-order mark";
}

Fault closeParameterFile(const std::string& name, ParameterFile& file)
{
    if (file.hasChecksum) {
        const std::uint32_t computed = file.checksum;
        // The stored checksum is not part of the sum, so it too is read past number(). Without one
        // announced, these 4 bytes would count as data past the end.
        const std::optional<std::uint32_t> stored = file.cursor.u32();
        if (!stored) return name + ": checksum missing";
        if (*stored != computed) return name + ": checksum does not match";
    }
    if (!file.cursor.atEnd()) return name + ": data past the end";
    return {};
}

}  // namespace

Fault checkGaussians(const std::string& name, const std::vector<unsigned char>& bytes, Gaussians& gaussians)
{
    ParameterFile file(bytes);
    if (Fault fault = openParameterFile(name, file); !fault.empty()) return fault;
    const std::optional<std::int32_t> codebooks = file.number();
    const std::optional<std::int32_t> streams = file.number();
    const std::optional<std::int32_t> densities = file.number();
    if (!codebooks || !streams || !densities) return name + ": dimensions cut short";
    // Each stream has a 4-byte length of its own, so this bound on their number also guarantees
    // that the reads in the loop below succeed.
    if (*codebooks < 1 || *densities < 1 || *streams < 1 || std::size_t(*streams) > file.cursor.left() / 4) {
        return name + ": dimensions out of range";
    }
    // The streams' lengths add up to one vector: 12, 24, 3 and 12 make 51 values.
    std::int64_t vectorLength = 0;
    for (std::int32_t stream = 0; stream < *streams; ++stream) {
        const std::int32_t length = *file.number();
        if (length < 1) return name + ": dimensions out of range";
        vectorLength += length;
        // The lengths are appended, so the caller must pass gaussians whose list is still empty.
        // After a fault it may hold part of the streams.
        gaussians.streamLengths.push_back(length);
    }
    const std::optional<std::int32_t> total = file.number();
    const std::int64_t expected = std::int64_t(*codebooks) * *densities * vectorLength;
    if (!total || *total != expected) return name + ": value count does not match its dimensions";
    if (!file.skipReals(expected)) return name + ": values cut short";
    gaussians.codebooks = *codebooks;
    gaussians.densities = *densities;
    return closeParameterFile(name, file);
}

Fault checkTransitionMatrices(const std::vector<unsigned char>& bytes, const ModelDefinition& definition)
{
    const std::string name = "transition_matrices";
    ParameterFile file(bytes);
    if (Fault fault = openParameterFile(name, file); !fault.empty()) return fault;
    const std::optional<std::int32_t> matrices = file.number();
    const std::optional<std::int32_t> from = file.number();
    const std::optional<std::int32_t> to = file.number();
    const std::optional<std::int32_t> total = file.number();
    if (!matrices || !from || !to || !total) return name + ": dimensions cut short";
    // Each source state has one target more than there are source states: 3 source states need 4
    // targets.
    if (*matrices < 1 || *matrices >= 0x7fff || *from < 1 || *from > maxEmittingStates || *to != *from + 1) {
        return name + ": dimensions out of range";
    }
    // For example, 40 matrices of 3 by 4 must announce 480 values.
    if (*total != std::int64_t(*matrices) * *from * *to) return name + ": value count does not match its dimensions";
    // The file may hold more matrices than the definition counts, but not fewer, since phones
    // refer to them by index. A text definition has no counts to compare.
    if (!definition.isText && (*from != definition.emittingStates || *matrices < definition.transitionMatrices)) {
        return name + ": does not match the model definition";
    }
    // With all values known to be present, the reads in the loops below cannot come back empty.
    if (std::uint64_t(*total) > file.cursor.left() / 4) return name + ": values cut short";
    // The engine accepts only left-to-right topologies that skip at most one state: any other
    // transition ends the process.
    for (std::int32_t matrix = 0; matrix < *matrices; ++matrix) {
        for (std::int32_t source = 0; source < *from; ++source) {
            for (std::int32_t target = 0; target < *to; ++target) {
                // The values lie matrix by matrix, then source by source. Zeros are read as well,
                // both to reach the next value and for the checksum.
                const float probability = *file.real();
                if (!std::isfinite(probability) || probability < 0) return name + ": probability out of range";
                // From source 0 the targets 0, 1 and 2 may have a probability while target 3 must
                // be exactly 0; from source 1 a way back to 0 is refused.
                if ((target < source || target > source + 2) && probability != 0) return name + ": unsupported topology";
            }
        }
    }
    return closeParameterFile(name, file);
}

Fault checkMixtureWeights(const std::vector<unsigned char>& bytes, const ModelDefinition& definition,
                          const Gaussians& gaussians)
{
    const std::string name = "mixture_weights";
    ParameterFile file(bytes);
    if (Fault fault = openParameterFile(name, file); !fault.empty()) return fault;
    const std::optional<std::int32_t> senones = file.number();
    const std::optional<std::int32_t> streams = file.number();
    const std::optional<std::int32_t> densities = file.number();
    const std::optional<std::int32_t> total = file.number();
    if (!senones || !streams || !densities || !total) return name + ": dimensions cut short";
    // The senone count must be equal, not just large enough, but is compared only with a binary
    // definition. Streams and densities come from the gaussians and are compared in either case.
    if ((!definition.isText && *senones != definition.senones) || *streams != std::int64_t(gaussians.streamLengths.size()) ||
        *densities != gaussians.densities) {
        return name + ": does not match the model definition or the gaussians";
    }
    if (*total != std::int64_t(*senones) * *streams * *densities) return name + ": value count does not match its dimensions";
    // The weights themselves are not judged, only counted and summed; a negative count is refused
    // here too.
    if (!file.skipReals(*total)) return name + ": values cut short";
    return closeParameterFile(name, file);
}

}  // namespace ostrel::platform::modelcheck
