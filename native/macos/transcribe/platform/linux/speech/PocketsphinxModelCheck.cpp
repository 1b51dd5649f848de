/*
 * Tests the sizes, counts, indices and offsets in a pocketsphinx model's files before the engine
 * itself loads them. The acoustic model folder comes first and the language model second, and the
 * first fault ends the check and travels up as a text, empty when there is none. Files are read
 * whole into memory and walked by a Cursor, with a running checksum on top for the parameter
 * files. The counts found in mdef and in the means are what the later files are compared with, so
 * the order of the checks matters. Several forms that are not followed to their end set a flag
 * asking for a trial load.
 */
#include "platform/linux/speech/PocketsphinxModelCheck.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::platform {
namespace {

using Fault = std::string;

// The engine's own limits, from its sources.
constexpr std::int64_t maxPhones = 255;           // context phones are stored in a byte
constexpr std::int64_t maxSenones = 0xfffe;       // senone ids are 16 bits, 0xffff meaning none
constexpr std::int64_t maxEmittingStates = 5;     // fixed-size score arrays per HMM
constexpr std::int64_t wordPositions = 4;         // the context tree's first level
constexpr std::int64_t maxHeaderArguments = 32;   // s3 header name/value pairs
constexpr std::size_t maxHeaderLine = 16383;      // read with fgets into 16 KiB
constexpr std::size_t maxHeaderWord = 4095;       // scanned with %s into 4 KiB
constexpr std::int64_t maxDumpString = 1000;      // sendump header strings are read into 1000 bytes
// Sizes the counts array of the trie check and caps the orders that both the trie and the text
// form may announce, so a change here moves both.
constexpr int maxLanguageModelOrder = 5;
// A file written in the other byte order gives 0x44332211 when read as it stands, which is how
// openParameterFile learns that it must swap.
constexpr std::uint32_t byteOrderMark = 0x11223344;
constexpr std::string_view trieHeader = "Trie Language Model";

// Gives the file's bytes, or no value when it cannot be opened, is not a regular file, is too
// large or yields fewer bytes than fstat promised. An empty file is not a failure here: it gives
// an empty vector, and the checks then report it as cut short or of no known form.
std::optional<std::vector<unsigned char>> readWhole(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<std::vector<unsigned char>> bytes;
    // The engine reads sizes and offsets as 32-bit numbers.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size < std::numeric_limits<std::int32_t>::max()) {
        bytes.emplace(std::size_t(status.st_size));
        std::size_t done = 0;
        while (done < bytes->size()) {
            const ssize_t got = read(fd, bytes->data() + done, bytes->size() - done);
            // A signal may interrupt the read before any byte arrives; the loop then asks again
            // for the same stretch instead of taking it for a failure.
            if (got < 0 && errno == EINTR) continue;
            // A result of zero before the expected size means the file shrank after fstat. The
            // size comparison below the loop then drops the partial bytes.
            if (got <= 0) break;
            done += std::size_t(got);
        }
        if (done != bytes->size()) bytes.reset();
    }
    close(fd);
    return bytes;
}

// Reads a file's numbers in its own byte order, never past its end.
class Cursor {
public:
    // Keeps a pointer into the vector, not a copy, so the vector must outlive the cursor and must
    // not be resized meanwhile. The views that line() returns depend on the same bytes.
    explicit Cursor(const std::vector<unsigned char>& bytes) : data_(bytes.data()), size_(bytes.size()) {}

    std::size_t at() const { return at_; }
    std::size_t left() const { return size_ - at_; }
    bool atEnd() const { return at_ == size_; }
    void swapBytes(bool swap) { swap_ = swap; }
    bool swapsBytes() const { return swap_; }
    const unsigned char* here() const { return data_ + at_; }

    // Compares with what is left rather than adding to the position, so a huge count cannot wrap
    // around. On failure the position stays where it was.
    bool skip(std::size_t count)
    {
        if (count > left()) return false;
        at_ += count;
        return true;
    }
    // An unsigned word in the file's byte order.
    template <typename Word>
    std::optional<Word> word()
    {
        static_assert(sizeof(Word) == 2 || sizeof(Word) == 4);
        if (left() < sizeof(Word)) return std::nullopt;
        Word value;
        // Copied instead of read through a cast pointer because numbers in these files may lie at
        // any address, for example after a text header of odd length.
        std::memcpy(&value, here(), sizeof(Word));
        at_ += sizeof(Word);
        if (!swap_) return value;
        if constexpr (sizeof(Word) == 2) return __builtin_bswap16(value);
        else return __builtin_bswap32(value);
    }
    bool seek(std::size_t offset)
    {
        if (offset > size_) return false;
        at_ = offset;
        return true;
    }
    std::optional<std::uint32_t> u32() { return word<std::uint32_t>(); }
    std::optional<std::int32_t> i32()
    {
        const std::optional<std::uint32_t> value = u32();
        if (!value) return std::nullopt;
        return std::int32_t(*value);
    }
    std::optional<std::uint16_t> u16() { return word<std::uint16_t>(); }
    // One line without its newline; none when no newline comes within the engine's line length.
    std::optional<std::string_view> line()
    {
        // The limit is 16383 bytes with the newline included, so the longest line accepted has
        // 16382 characters. A last line without a newline gives no value, even at the end of the
        // file.
        const std::size_t reach = std::min(left(), maxHeaderLine);
        const void* newline = std::memchr(here(), '\n', reach);
        if (newline == nullptr) return std::nullopt;
        const std::size_t length = std::size_t(static_cast<const unsigned char*>(newline) - here());
        const std::string_view text(reinterpret_cast<const char*>(here()), length);
        at_ += length + 1;
        return text;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool swap_ = false;
};

// Splits at white space as isspace sees it, so a carriage return before the newline disappears
// too. The words are views into the line and live as long as its bytes do. A blank line gives an
// empty list.
std::vector<std::string_view> wordsOf(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        std::size_t end = at;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Wants the whole text to be one decimal number: "12" gives 12 and "-3" gives -3, while "", "-",
// "+5" and "12 " give no value. The limit of ten characters, a minus sign included, keeps the sum
// far inside 64 bits without an overflow test in the loop.
std::optional<std::int64_t> wholeNumber(std::string_view text)
{
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    std::size_t at = text[0] == '-' ? 1 : 0;
    if (at == text.size()) return std::nullopt;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return std::nullopt;
        value = value * 10 + (text[at] - '0');
    }
    return text[0] == '-' ? -value : value;
}

// --- Model definition (mdef) ---

struct ModelDefinition {
    // Set for the text form, whose counts are not read: the numbers below then stay 0, and the
    // later checks must look at this flag before comparing anything with them.
    bool isText = false;
    std::int64_t ciPhones = 0;
    std::int64_t phones = 0;
    std::int64_t emittingStates = 0;
    std::int64_t senones = 0;
    std::int64_t transitionMatrices = 0;
};

// Recognises the text form by its first line that is not a comment and reads nothing after it. The
// rest is left to the trial load that checkAcousticModel asks for when isText is set.
Fault checkTextModelDefinition(Cursor& file, ModelDefinition& definition)
{
    // The engine skips comment lines, then wants its version number.
    for (;;) {
        const std::optional<std::string_view> line = file.line();
        if (!line) return "mdef: neither a binary nor a text model definition";
        if (!line->empty() && (*line)[0] == '#') continue;
        if (line->substr(0, 3) != "0.3") return "mdef: neither a binary nor a text model definition";
        definition.isText = true;
        return {};
    }
}

// Follows the binary form in file order: version, header, ten counts, phone names, context tree,
// phones, senone sequences. Each table's size is compared with the bytes left before its loop
// starts, and that is what allows the loops to dereference the cursor's optional values without a
// test. The definition is filled at the very end, so a faulty file leaves it at its defaults.
Fault checkModelDefinition(const std::vector<unsigned char>& bytes, ModelDefinition& definition)
{
    Cursor file(bytes);
    if (bytes.size() < 4 || (std::memcmp(bytes.data(), "BMDF", 4) != 0 && std::memcmp(bytes.data(), "FDMB", 4) != 0)) {
        return checkTextModelDefinition(file, definition);
    }
    // The four letters are a number in the writer's byte order, so reading them reversed tells
    // that the numbers after them need swapping. This must be set before the version is read.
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
    // The names follow the order of the ten numbers in the file, so they cannot be rearranged
    // freely. Two of them are bound just to keep the positions right.
    const auto [ciPhones, phones, emittingStates, ciSenones, senones, matrices, sequences, contexts, treeNodes, silence] =
        count;
    (void)contexts;
    (void)silence;
    // The phones without context are the first ciPhones entries of the full phone table, hence the
    // total can never be smaller than their number.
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
        // The name's end is searched within the bytes left, so a missing zero byte is reported
        // instead of being run past.
        const void* end = std::memchr(file.here(), 0, file.left());
        if (end == nullptr) return "mdef: phone names cut short";
        const std::string_view name(reinterpret_cast<const char*>(file.here()),
                                    std::size_t(static_cast<const unsigned char*>(end) - file.here()));
        // Strictly ascending, so a duplicate name is refused as well as a misplaced one.
        if (phone > 0 && !(previous < name)) return "mdef: phone names out of order";
        hasSilence = hasSilence || name == "SIL";
        previous = name;
        file.skip(name.size() + 1);
    }
    // Without a silence phone the engine gives its silence words phone -1.
    if (!hasSilence) return "mdef: no silence phone";
    const std::size_t namesLength = file.at() - namesStart;
    // The names are padded to a multiple of four bytes counted from their own start: names of 118
    // bytes in all are followed by 2 bytes of padding, since (118 + 3) with its two lowest bits
    // cleared is 120.
    if (!file.seek(namesStart + ((namesLength + 3) & ~std::size_t(3)))) return "mdef: context tree cut short";

    // Context tree: the engine walks it by the child offsets and returns the leaves' phone ids,
    // -1 where a context has no phone of its own.
    if (file.left() / 8 < std::size_t(treeNodes)) return "mdef: context tree cut short";
    for (std::int32_t node = 0; node < treeNodes; ++node) {
        file.u16();
        // A node takes 8 bytes: a 16-bit field passed over above, a signed 16-bit number of
        // children, and a 32-bit link whose meaning depends on that number.
        const std::int16_t children = std::int16_t(*file.u16());
        const std::int32_t link = *file.i32();
        if (children < 0) return "mdef: context tree node out of range";
        // A leaf's link is a phone id or -1. An inner node's link is the index of its first child,
        // and the whole run of children must lie in the tree: with 100 nodes, link 97 and 3
        // children just fit, 98 and 3 do not. The sum is formed in 64 bits because link may be
        // close to the 32-bit limit.
        if (children == 0 ? (link < -1 || link >= phones) : (link < 0 || std::int64_t(link) + children > treeNodes)) {
            return "mdef: context tree node out of range";
        }
    }
    // Phones: senone sequence, transition matrix and, for context phones, the phones around them.
    if (file.left() / 12 < std::size_t(phones)) return "mdef: phones cut short";
    for (std::int32_t phone = 0; phone < phones; ++phone) {
        const std::int32_t sequence = *file.i32();
        const std::int32_t matrix = *file.i32();
        const unsigned char* info = file.here();
        file.skip(4);
        if (sequence < 0 || sequence >= sequences || matrix < 0 || matrix >= matrices) return "mdef: phone out of range";
        // The four bytes are a word position and three phone ids for a phone with context. The
        // first ciPhones entries have no context, so their bytes are not held to these ranges.
        if (phone >= ciPhones && (info[0] >= wordPositions || info[1] >= ciPhones || info[2] >= ciPhones ||
                                  info[3] >= ciPhones)) {
            return "mdef: phone context out of range";
        }
    }
    const std::optional<std::int32_t> sequenceLength = file.i32();
    // The length counts senone ids, not sequences: 2000 sequences of 3 states need at least 6000.
    // A greater length is accepted, but its surplus entries must still be present in the file.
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

// --- s3 parameter files (means, variances, mixture_weights, transition_matrices) ---

// The data of an s3 file, after its text header and byte-order mark, with the running checksum the
// engine verifies when the header announces one.
struct ParameterFile {
    explicit ParameterFile(const std::vector<unsigned char>& bytes) : cursor(bytes) {}
    Cursor cursor;
    bool hasChecksum = false;
    std::uint32_t checksum = 0;

    // Reads one number and adds it to the checksum: the sum so far is rotated left by 20 bits,
    // then the value is added. From a sum of 1 and a value of 5 comes 1048576 + 5 = 1048581. The
    // value is summed after any byte swap, so the result does not depend on the file's byte order.
    // Whatever the checksum covers must be read through here and not through the cursor.
    std::optional<std::int32_t> number()
    {
        const std::optional<std::uint32_t> value = cursor.u32();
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
        // Dividing the bytes left, instead of multiplying the count, keeps the comparison free of
        // overflow. The values are then read one by one because the checksum needs each of them.
        if (count < 0 || std::uint64_t(count) > cursor.left() / 4) return false;
        for (std::int64_t index = 0; index < count; ++index) number();
        return true;
    }
};

// Consumes the text header and the byte-order mark and leaves the cursor, its byte order set, at
// the first number of the data. The mark is read through the cursor itself, so the checksum still
// stands at 0 when the data begins.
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
            if (words.empty()) return name + ": header damaged";
            for (const std::string_view word : words) {
                if (word.size() > maxHeaderWord) return name + ": header damaged";
            }
            if (words[0] == "endhdr") break;
            // Comment lines do not count towards the limit on arguments, though their words are
            // still held to the length limit above.
            if (words[0][0] == '#') continue;
            // An argument needs a name and a value. The counter rises before it is compared, so 32
            // arguments pass and the 33rd fails.
            if (words.size() < 2 || ++arguments > maxHeaderArguments) return name + ": header damaged";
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
    // When fewer than four bytes are left the mark has no value and equals neither form, so the
    // function falls through to its last return.
    if (mark == byteOrderMark) return {};
    if (mark == __builtin_bswap32(byteOrderMark)) {
        cursor.swapBytes(true);
        return {};
    }
    return name + ": no byte-order mark";
}

// Must follow the reading of the whole data part, since it expects the cursor at the stored
// checksum or, without one, at the end of the file. Bytes left over are a fault too: they show
// that the dimensions did not describe the file.
Fault closeParameterFile(const std::string& name, ParameterFile& file)
{
    if (file.hasChecksum) {
        const std::uint32_t computed = file.checksum;
        // Read through the cursor rather than number(), as the stored checksum is not part of its
        // own sum.
        const std::optional<std::uint32_t> stored = file.cursor.u32();
        if (!stored) return name + ": checksum missing";
        if (*stored != computed) return name + ": checksum does not match";
    }
    if (!file.cursor.atEnd()) return name + ": data past the end";
    return {};
}

struct Gaussians {
    std::int64_t codebooks = 0;
    std::int64_t densities = 0;
    // The length of each feature stream in file order. The means are compared with the feature
    // parameters by this list, and its size is the stream count that the mixture weights and the
    // senone dump must have.
    std::vector<std::int64_t> streamLengths;
};

// Serves the means and the variances, which share one layout: three dimensions, a length for each
// stream, the total count and then the values. The caller compares the two results with each
// other.
Fault checkGaussians(const std::string& name, const std::vector<unsigned char>& bytes, Gaussians& gaussians)
{
    ParameterFile file(bytes);
    if (Fault fault = openParameterFile(name, file); !fault.empty()) return fault;
    const std::optional<std::int32_t> codebooks = file.number();
    const std::optional<std::int32_t> streams = file.number();
    const std::optional<std::int32_t> densities = file.number();
    if (!codebooks || !streams || !densities) return name + ": dimensions cut short";
    // Every stream has a 32-bit length of its own, so there cannot be more streams than four-byte
    // words left. That bounds the loop below and allows it to dereference number() untested.
    if (*codebooks < 1 || *densities < 1 || *streams < 1 || std::size_t(*streams) > file.cursor.left() / 4) {
        return name + ": dimensions out of range";
    }
    std::int64_t vectorLength = 0;
    for (std::int32_t stream = 0; stream < *streams; ++stream) {
        const std::int32_t length = *file.number();
        if (length < 1) return name + ": dimensions out of range";
        vectorLength += length;
        gaussians.streamLengths.push_back(length);
    }
    const std::optional<std::int32_t> total = file.number();
    // One value for each element of each density in each codebook: 1 codebook of 256 densities
    // over a vector of 39 gives 9984. The file states this total itself, and both must agree.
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
    // A matrix has a row for each emitting state and one column more for leaving the phone: 3
    // states give 3 rows of 4 columns. The bounds on both factors also keep the product below
    // within 32 bits.
    if (*matrices < 1 || *matrices >= 0x7fff || *from < 1 || *from > maxEmittingStates || *to != *from + 1) {
        return name + ": dimensions out of range";
    }
    if (*total != std::int64_t(*matrices) * *from * *to) return name + ": value count does not match its dimensions";
    // More matrices than the definition names are harmless to it, fewer are not, as its phones
    // refer to them by index. A text definition has no counts to compare with.
    if (!definition.isText && (*from != definition.emittingStates || *matrices < definition.transitionMatrices)) {
        return name + ": does not match the model definition";
    }
    if (std::uint64_t(*total) > file.cursor.left() / 4) return name + ": values cut short";
    // The engine accepts only left-to-right topologies that skip at most one state: any other
    // transition ends the process.
    for (std::int32_t matrix = 0; matrix < *matrices; ++matrix) {
        for (std::int32_t source = 0; source < *from; ++source) {
            for (std::int32_t target = 0; target < *to; ++target) {
                const float probability = *file.real();
                if (!std::isfinite(probability) || probability < 0) return name + ": probability out of range";
                // With 3 states, row 0 may hold values in columns 0 to 2 and must have zero in
                // column 3. Row 1 may use columns 1 to 3, so the zeros there are confined to
                // column 0.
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
    // The streams and densities must be those of the means, and the senones those of mdef, for the
    // total below to describe the table that the scoring uses.
    if ((!definition.isText && *senones != definition.senones) || *streams != std::int64_t(gaussians.streamLengths.size()) ||
        *densities != gaussians.densities) {
        return name + ": does not match the model definition or the gaussians";
    }
    if (*total != std::int64_t(*senones) * *streams * *densities) return name + ": value count does not match its dimensions";
    if (!file.skipReals(*total)) return name + ": values cut short";
    return closeParameterFile(name, file);
}

// --- Senone dump (sendump): the mixture weights already quantised to bytes ---

Fault checkSenoneDump(const std::vector<unsigned char>& bytes, const ModelDefinition& definition,
                      const Gaussians& gaussians)
{
    const std::string name = "sendump";
    // A plain cursor, because this form is read here without a checksum. Its title must come
    // first: the byte order is taken from the title's length.
    Cursor file(bytes);
    std::optional<std::int32_t> length = file.i32();
    if (!length) return name + ": cut short";
    // The byte order shows only in whether the title's length is plausible.
    if (*length < 1 || *length > 999) {
        // A title of 17 bytes written in the other order reads as 285212672, far past the limit.
        // The swap is switched on and the same four bytes are read again; if the length is still
        // implausible, neither order fits.
        file.swapBytes(true);
        file.seek(0);
        length = file.i32();
        if (*length < 1 || *length > 999) return name + ": title damaged";
    }
    // The values of the gaussians and of mdef serve as defaults, and header strings may replace
    // them. Those that were replaced are compared with the originals after the header, so a file
    // that names no counts passes that comparison unchanged.
    std::int64_t streams = std::int64_t(gaussians.streamLengths.size());
    std::int64_t densities = gaussians.densities;
    std::int64_t senones = definition.senones;
    std::int64_t clusters = 0;
    std::int64_t bits = 8;
    // A title, a header, then header strings up to an empty one; each is read into 1000 bytes.
    for (int index = 0;; ++index) {
        // The title's length was already read to find the byte order, so the first round uses it
        // as it is.
        if (index > 0) length = file.i32();
        if (!length) return name + ": header cut short";
        // An empty string ends the list only from the third string on. The title and the header
        // may not be empty, which the next line enforces.
        if (index > 1 && *length == 0) break;
        if (*length < 1 || *length > maxDumpString || std::size_t(*length) > file.left()) return name + ": header damaged";
        const std::string_view text(reinterpret_cast<const char*>(file.here()), std::size_t(*length));
        if (index < 2 && text.back() != '\0') return name + ": header damaged";
        // Cuts the string at its first zero byte; without one, the whole string is used. The keys
        // below include their trailing space, so the number starts right after them: "model_count
        // 5000" sets senones to 5000.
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
    // Without clusters the table's rows and columns follow the header as two numbers. With
    // clusters no such numbers are read, and the rows and columns stay the densities and senones
    // known so far.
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
    // A count of 15 still takes up 16 bytes of codebook in the file, and a count of 0 takes none.
    const std::int64_t codebook = clusters == 15 ? 16 : clusters;
    // The bytes of one row: at 4 bits two senones share a byte and an odd last one takes a byte to
    // itself, so 5001 columns need 2501 bytes, against 5001 at 8 bits.
    const std::int64_t step = bits == 4 ? (columns + 1) / 2 : columns;
    // The weights must be there in full, one table of rows for each stream, but bytes after them
    // are tolerated, unlike in the parameter files.
    if (std::int64_t(file.left()) < codebook + streams * rows * step) return name + ": weights cut short";
    return {};
}

// --- Feature parameters (feat.params) ---

struct FeatureStreams {
    // Empty when the feature type's streams are not known here.
    std::vector<std::int64_t> lengths;
    bool transformed = false;
};

// Derives the length of each feature stream from the options, so that the means can be compared
// with it. When an option is repeated the last one counts, and unknown options are passed over as
// long as they come in pairs.
Fault checkFeatureParameters(const std::vector<unsigned char>& bytes, FeatureStreams& streams)
{
    const std::string name = "feat.params";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find('\0') != std::string_view::npos) return name + ": not text";
    const std::vector<std::string_view> words = wordsOf(text);
    std::string_view type = "1s_c_d_dd";
    std::string_view subvectors;
    std::int64_t cepstra = 13;
    for (std::size_t index = 0; index < words.size(); index += 2) {
        if (words[index][0] != '-' || index + 1 == words.size()) return name + ": not pairs of option and value";
        const std::string_view option = words[index];
        const std::string_view value = words[index + 1];
        if (option == "-feat") type = value;
        if (option == "-svspec") subvectors = value;
        if (option == "-lda") streams.transformed = true;
        if (option == "-ceplen") {
            const std::optional<std::int64_t> number = wholeNumber(value);
            if (!number || *number < 0 || *number > 256) return name + ": cepstrum length out of range";
            // A length of 0 stands for the default of 13, the same as when the option is absent.
            cepstra = *number == 0 ? 13 : *number;
        }
    }
    // The engine matches its feature types by prefix, in this order.
    const auto startsWith = [&](std::string_view prefix) { return type.substr(0, prefix.size()) == prefix; };
    // The longer prefixes have to be tested before the shorter ones they begin with. "1s_c_d_dd"
    // also starts with "1s_c_d" and "1s_c": tested in the other order it would give 26 or 13
    // instead of 3 * 13 = 39. A type that matches nothing leaves the list empty, which leads to a
    // trial load.
    std::vector<std::int64_t> lengths;
    if (type == "s2_4x") {
        lengths = {12, 24, 3, 12};
    } else if (type == "s3_1x39" || type == "1s_12c_12d_3p_12dd") {
        lengths = {39};
    } else if (startsWith("1s_c_d_dd")) {
        lengths = {3 * cepstra};
    } else if (startsWith("1s_c_d_ld_dd")) {
        lengths = {4 * cepstra};
    } else if (startsWith("cep_dcep") || startsWith("1s_c_d")) {
        lengths = {2 * cepstra};
    } else if (startsWith("cep") || startsWith("1s_c")) {
        lengths = {cepstra};
    } else if (startsWith("1s_3c")) {
        lengths = {7 * cepstra};
    } else if (startsWith("1s_4c")) {
        lengths = {9 * cepstra};
    }
    if (!subvectors.empty() && !lengths.empty()) {
        // Groups of dimensions such as "0-12/13-25/26-38", each a stream of its own.
        std::int64_t dimensions = 0;
        for (const std::int64_t length : lengths) dimensions += length;
        std::vector<std::int64_t> groups;
        std::size_t at = 0;
        // Runs once more when a slash ends the text, so that the empty group after it is seen and
        // refused. Without a further slash the position moves past the size and the loop ends.
        while (at <= subvectors.size()) {
            const std::size_t slash = std::min(subvectors.find('/', at), subvectors.size());
            std::int64_t members = 0;
            // A group may list several ranges or single numbers separated by commas: "0,2-4" has 1
            // + 3 = 4 members. A single number counts as a range that ends where it begins.
            for (std::string_view group = subvectors.substr(at, slash - at); !group.empty();) {
                const std::size_t comma = std::min(group.find(','), group.size());
                const std::string_view range = group.substr(0, comma);
                const std::size_t dash = range.find('-');
                const std::optional<std::int64_t> first = wholeNumber(range.substr(0, dash));
                const std::optional<std::int64_t> last =
                    dash == std::string_view::npos ? first : wholeNumber(range.substr(dash + 1));
                if (!first || !last || *first < 0 || *last < *first || *last >= dimensions) {
                    return name + ": subvector out of range";
                }
                members += *last - *first + 1;
                // Removes the range and its comma. After the last range there is no comma, and the
                // minimum keeps the removal within the text.
                group.remove_prefix(std::min(comma + 1, group.size()));
            }
            if (members == 0) return name + ": subvector out of range";
            groups.push_back(members);
            at = slash + 1;
        }
        // The groups replace the streams of the feature type, so "0-12/13-25/26-38" turns one
        // stream of 39 into three of 13.
        lengths = groups;
    }
    streams.lengths = lengths;
    return {};
}

// --- Language model: the trie binary form ---

std::uint32_t bitsFor(std::uint32_t maximum)
{
    // The bits needed to store any number from 0 up to and including the maximum: 5 takes 3 bits,
    // and 8 takes 4.
    return maximum == 0 ? 0 : std::uint32_t(std::bit_width(maximum));
}

// A packed table of the trie: entries of `width` bits, a next-level pointer of `pointerBits` at
// `pointerAt` within each, one extra entry at the end holding the last pointer.
std::uint32_t readBits(const unsigned char* base, std::uint64_t bit, std::uint32_t length)
{
    // Loads the 8 bytes around the field, shifts away the bits before it and masks the rest. A
    // field may start up to 7 bits into the first byte, so 57 bits are usable, more than the 25 a
    // pointer can have. The caller must make sure that 8 bytes can be read from there.
    std::uint64_t word = 0;
    std::memcpy(&word, base + bit / 8, 8);
    return std::uint32_t((word >> (bit % 8)) & ((std::uint64_t(1) << length) - 1));
}

// Follows the form to its end: counts, quantisation tables, unigrams, the packed higher levels and
// the words. As nothing is left unread by structure, no trial load is asked for afterwards. The
// word list must arrive empty, since the loop that fills it stops by its size.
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
        // Also keeps the sizes computed from the counts far inside 64 bits. A count of zero is
        // refused at every level, so a model of order 3 must have at least one trigram.
        if (counts[level] == 0 || counts[level] >= (1u << 25)) return name + ": counts out of range";
    }
    if (order > 1) {
        // The quantisation tables: 2^16 floats per probability and per back-off table.
        const std::uint64_t tables = std::uint64_t(order - 2) * 2 * 65536 * 4 + 65536 * 4;
        // Orders above 2 have a probability and a back-off table for each middle level, and the
        // highest level has a probability table alone. Order 3 gives 2 * 262144 + 262144 = 786432
        // bytes, order 2 gives 262144. The 4 bytes before them are passed over unread.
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
        // Each word's successors run from its own pointer to that of the next entry, so the
        // pointers may never fall and may not pass the next level's count. The extra entry at the
        // end closes the last word's range. With a single order there is no next level and the
        // field is not tested.
        if (order > 1 && (next < reached || next > counts[1])) return name + ": unigram out of range";
        reached = next;
    }
    const std::uint32_t wordBits = bitsFor(counts[0]);
    for (int level = 1; level < order; ++level) {
        const bool isLast = level == order - 1;
        const std::uint32_t quantBits = isLast ? 16 : 32;
        const std::uint32_t pointerBits = isLast ? 0 : bitsFor(counts[level + 1]);
        // With 20000 words (15 bits) and 1000000 entries in the next level (20 bits), an entry of
        // a middle level takes 15 + 32 + 20 = 67 bits, so entries do not start at byte boundaries.
        const std::uint64_t width = wordBits + quantBits + pointerBits;
        // The engine pads each table with a 64-bit word so that its reads stay inside.
        const std::uint64_t size = ((1 + std::uint64_t(counts[level])) * width + 7) / 8 + 8;
        // For 100 entries of 67 bits that is 101 * 67 = 6767 bits, rounded up to 846 bytes, plus
        // the 8 of padding: 854. The padding is also what lets readBits load 8 bytes at the last
        // entry.
        if (file.left() < size) return name + ": n-grams cut short";
        if (!isLast) {
            std::uint32_t next = 0;
            // Runs up to and including the entry at reached, as its pointer ends the range of the
            // one before. The level above allowed reached to be at most this level's count, and
            // the table has one entry more than that, so the index stays inside.
            for (std::uint64_t entry = 0; entry <= reached; ++entry) {
                // Entry 2 in a table of 67-bit entries with 15 word bits has its pointer at bit 2
                // * 67 + 15 + 32 = 181, which is byte 22, bit 5.
                const std::uint32_t pointer = readBits(file.here(), entry * width + wordBits + quantBits, pointerBits);
                if (pointer < next || pointer > counts[level + 1]) return name + ": n-gram out of range";
                next = pointer;
            }
            // Carries the end of the last range down a level, where it limits the entries examined
            // there in the same way.
            reached = next;
        }
        file.skip(size);
    }
    // The words, one after another, each ending in a zero byte.
    const std::optional<std::int32_t> length = file.i32();
    // The words must fill the rest of the file exactly, so both a short file and trailing bytes
    // are refused.
    if (!length || *length < 1 || std::size_t(*length) != file.left()) return name + ": words cut short";
    if (file.here()[*length - 1] != '\0') return name + ": words cut short";
    std::uint32_t ends = 0;
    for (std::int32_t at = 0; at < *length; ++at) ends += file.here()[at] == '\0';
    // Together with the zero byte at the very end this makes sure that each of the counts[0]
    // strings taken below ends inside the file.
    if (ends != counts[0]) return name + ": word count does not match";
    words.reserve(counts[0]);
    for (const char* word = reinterpret_cast<const char*>(file.here()); words.size() < counts[0];
         word += words.back().size() + 1) {
        words.emplace_back(word);
    }
    return {};
}

// Returns a view into the given text. A line of nothing but white space comes back empty.
std::string_view trimmed(std::string_view line)
{
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    return line;
}

// The text form: the engine keeps its n-gram counts in an array of the highest order it knows,
// one entry for each "ngram N=count" line after the "\data\" line.
std::optional<Fault> checkArpaLanguageModelHeader(std::string_view text)
{
    // The result has three meanings: no value when there is no "\data\" line, so the text is not
    // of this form; an empty fault when the counts are in order; and a message when it is this
    // form but damaged.
    const std::string name = "language model";
    std::size_t at = 0;
    const auto nextLine = [&]() -> std::optional<std::string_view> {
        if (at >= text.size()) return std::nullopt;
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        // Steps over the newline, or past the end after a last line without one, so that the next
        // call reports that no line is left.
        at = end + 1;
        return trimmed(line);
    };
    std::optional<std::string_view> line;
    // Passes over whatever stands before the marker. The marker has to be a line of its own, with
    // white space around it allowed.
    while ((line = nextLine()) && *line != "\\data\\") {
    }
    if (!line) return std::nullopt;
    int order = 0;
    while ((line = nextLine())) {
        std::string_view rest = *line;
        if (rest.substr(0, 5) != "ngram") break;
        rest = trimmed(rest.substr(5));
        const std::optional<std::int64_t> level = wholeNumber(trimmed(rest.substr(0, rest.find('='))));
        if (!level || rest.find('=') == std::string_view::npos) break;
        // The orders must come as 1, 2, 3 and so on without gaps or repeats. "ngram 1=20000"
        // followed by "ngram 3=500" is refused, as is a sixth line after five good ones.
        if (*level != order + 1 || ++order > maxLanguageModelOrder) {
            return name + ": n-gram orders out of range";
        }
    }
    // Some line must follow the counts: a text that ends right after them is taken as cut short.
    if (!line || order == 0) return name + ": counts cut short";
    return Fault{};
}

// The older binary form: a header whose strings are read into 1024 bytes.
Fault checkDumpLanguageModelHeader(Cursor& file)
{
    const std::string name = "language model";
    // Moves over one string with its length in front. A length of 0 is valid and returned as such,
    // which lets the loop below use it as the end mark.
    const auto skipString = [&]() -> std::optional<std::int32_t> {
        const std::optional<std::int32_t> length = file.i32();
        if (!length || *length < 0 || *length > 1024 || !file.skip(std::size_t(*length))) return std::nullopt;
        return length;
    };
    // The length and title that the caller has already matched, so these 21 bytes are known to be
    // there.
    file.skip(4 + 17);
    if (!skipString()) return name + ": header damaged";
    const std::optional<std::int32_t> version = file.i32();
    if (!version) return name + ": header cut short";
    // Only a number of zero or less is followed by another 4-byte field and a list of strings that
    // ends with an empty one. With a positive number the header check is finished here.
    if (*version <= 0) {
        if (!file.skip(4)) return name + ": header cut short";
        for (;;) {
            const std::optional<std::int32_t> length = skipString();
            if (!length) return name + ": header damaged";
            if (*length == 0) break;
        }
    }
    return {};
}

// Picks the form by the first bytes or the "\data\" line and writes the outcome straight into the
// check. The trie form is followed to its end and yields the word list; the other two are checked
// in their headers alone and flagged for a trial load that includes the language model.
void checkLanguageModel(const std::vector<unsigned char>& bytes, PocketsphinxModelCheck& check)
{
    Cursor file(bytes);
    // The engine tries the forms in this order.
    if (bytes.size() >= trieHeader.size() && std::memcmp(bytes.data(), trieHeader.data(), trieHeader.size()) == 0) {
        check.problem = checkTrieLanguageModel(file, check.languageModelWords);
        // A caller must not see words taken from a file that failed, so the list and a problem
        // never come together.
        if (!check.isSound()) check.languageModelWords.clear();
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::optional<Fault> fault = checkArpaLanguageModelHeader(text);
    // The length is given explicitly because the text contains zero bytes, at the first of which a
    // plain literal would end: 4 bytes of length, 16 letters and a closing zero make 21.
    constexpr std::string_view dumpHeader("\x11\0\0\0Darpa Trigram LM\0", 21);
    // The literal is split because a hexadecimal escape takes in every hex digit after it: joined,
    // the D and the a of the title would become part of the number.
    constexpr std::string_view swappedDumpHeader("\0\0\0\x11"
                                                 "Darpa Trigram LM\0",
                                                 21);
    if (!fault && (text.substr(0, 21) == dumpHeader || text.substr(0, 21) == swappedDumpHeader)) {
        file.swapBytes(text.substr(0, 21) == swappedDumpHeader);
        fault = checkDumpLanguageModelHeader(file);
    }
    // Still no value means that the text has no "\data\" line and the dump title did not match in
    // either byte order. An empty fault, by contrast, is a value and stands for a header in order.
    if (!fault) {
        check.problem = "language model: in no form the engine reads";
        return;
    }
    check.problem = *fault;
    // Past their headers these forms are read by parsers that end the process on many faults.
    check.needsTrialLoad = true;
    // Tells the caller to put the language model into the trial load too; otherwise a keyword
    // search takes its place there.
    check.languageModelUnchecked = true;
}

// --- The model as a whole ---

bool isPresent(const std::filesystem::path& path)
{
    // Takes the overload with an error code so that a folder that cannot be read counts as absent
    // rather than throwing.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Reads mdef first, since its counts are needed for the transition matrices and the weights, then
// the features and the gaussians they must match. Parts whose meaning depends on something not
// read here raise needsTrialLoad, and the checks go on for what can still be compared.
Fault checkAcousticModel(const std::filesystem::path& folder, PocketsphinxModelCheck& check)
{
    const auto read = [&](const char* part) { return readWhole((folder / part).string()); };
    const std::optional<std::vector<unsigned char>> definitionBytes = read("mdef");
    if (!definitionBytes) return "mdef: cannot be read";
    ModelDefinition definition;
    if (Fault fault = checkModelDefinition(*definitionBytes, definition); !fault.empty()) return fault;
    if (definition.isText) check.needsTrialLoad = true;

    FeatureStreams features;
    if (isPresent(folder / "feat.params")) {
        const std::optional<std::vector<unsigned char>> bytes = read("feat.params");
        if (!bytes) return "feat.params: cannot be read";
        if (Fault fault = checkFeatureParameters(*bytes, features); !fault.empty()) return fault;
    } else {
        // The default feature type with 13 cepstra gives 3 * 13 = 39, the same length that
        // checkFeatureParameters would derive from a file without options.
        features.lengths = {39};
    }
    // A feature transform sets the streams' lengths by its own dimensions.
    const bool transformed = features.transformed || isPresent(folder / "feature_transform");
    if (transformed) check.needsTrialLoad = true;

    Gaussians means;
    Gaussians variances;
    for (const auto& [part, gaussians] : {std::pair{"means", &means}, {"variances", &variances}}) {
        const std::optional<std::vector<unsigned char>> bytes = read(part);
        if (!bytes) return std::string(part) + ": cannot be read";
        if (Fault fault = checkGaussians(part, *bytes, *gaussians); !fault.empty()) return fault;
    }
    // The two files are used in pairs, a variance for each mean, so their shapes must be equal
    // down to the single stream lengths.
    if (means.codebooks != variances.codebooks || means.densities != variances.densities ||
        means.streamLengths != variances.streamLengths) {
        return "variances: do not match the means";
    }
    // With streams other than the features', every scoring module refuses the model or, the
    // general one, reads past the feature vectors.
    if (!transformed && !features.lengths.empty() && means.streamLengths != features.lengths) {
        return "means: streams do not match the feature parameters";
    }
    if (features.lengths.empty()) check.needsTrialLoad = true;
    // The codebook count decides which layout the model has. With 42 context-free phones and 5000
    // senones, 42, 1 or 5000 codebooks are accepted, while 100 needs a senmgau file that maps
    // senones to codebooks.
    const bool tiedToPhones = means.codebooks == definition.ciPhones && means.codebooks <= 256;
    const bool semiContinuous = means.codebooks == 1;
    const bool perSenone = means.codebooks == definition.senones;
    if (!definition.isText && !tiedToPhones && !semiContinuous && !perSenone && !isPresent(folder / "senmgau")) {
        return "means: codebooks match neither the phones nor the senones";
    }
    if (isPresent(folder / "senmgau")) check.needsTrialLoad = true;

    const std::optional<std::vector<unsigned char>> matrices = read("transition_matrices");
    if (!matrices) return "transition_matrices: cannot be read";
    if (Fault fault = checkTransitionMatrices(*matrices, definition); !fault.empty()) return fault;

    // The phone-tied and semi-continuous modules prefer the senone dump, the general one reads
    // the mixture weights. Which one a text model definition leads to depends on its phone count,
    // which the trial load settles.
    if ((definition.isText || tiedToPhones || semiContinuous) && isPresent(folder / "sendump")) {
        const std::optional<std::vector<unsigned char>> bytes = read("sendump");
        if (!bytes) return "sendump: cannot be read";
        return checkSenoneDump(*bytes, definition, means);
    }
    const std::optional<std::vector<unsigned char>> bytes = read("mixture_weights");
    if (!bytes) return "mixture_weights: cannot be read";
    return checkMixtureWeights(*bytes, definition, means);
}

}  // namespace

// Stops after the acoustic model when that has a fault, so a problem found there is not
// overwritten by the language model's result. The flags are meaningful only when no problem is
// set: PocketsphinxModel looks at the problem first and then decides about the trial load.
PocketsphinxModelCheck checkPocketsphinxModel(const PocketsphinxModelFiles& files)
{
    PocketsphinxModelCheck check;
    check.problem = checkAcousticModel(files.acousticModel, check);
    if (!check.isSound()) return check;
    const std::optional<std::vector<unsigned char>> languageModel = readWhole(files.languageModel);
    if (!languageModel) {
        check.problem = "language model: cannot be read";
        return check;
    }
    checkLanguageModel(*languageModel, check);
    // The dictionaries are text the engine reads line by line, skipping any word it cannot use.
    return check;
}

}  // namespace ostrel::platform
