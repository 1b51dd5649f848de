/*
 * Reads the JSON header of a safetensors file and turns it into tensor entries with absolute byte
 * ranges. readSafetensorsHeader checks the length prefix against the file size before allocating,
 * passes each entry through entryFrom, and finally has rangesOverlap compare the ranges with each
 * other. A single bad entry rejects the whole file. The tensor data itself is not read here.
 */
#include "platform/linux/whisper/SafetensorsHeader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ostrel::platform::whisper {
namespace {

// Far above any Whisper header (tens of kilobytes) and small enough to read into memory.
constexpr std::uint64_t largestHeader = 100u << 20;

// Owns the descriptor, so each early return of the reader closes the file. A failed open leaves a
// negative value, which the caller tests through get().
class Descriptor {
public:
    explicit Descriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// pread may deliver less than asked for, so the loop continues from where it stopped. Reaching the
// end of the file before size bytes counts as failure, just like an error.
bool readFully(int fd, void* buffer, std::size_t size, off_t offset)
{
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(fd, bytes, size, offset);
        if (got <= 0) return false;
        bytes += got;
        size -= std::size_t(got);
        offset += got;
    }
    return true;
}

std::optional<TensorType> typeNamed(const std::string& name)
{
    if (name == "F32") return TensorType::F32;
    if (name == "F16") return TensorType::F16;
    if (name == "BF16") return TensorType::BF16;
    return std::nullopt;
}

std::uint64_t elementSize(TensorType type) { return type == TensorType::F32 ? 4 : 2; }

// dataSize is the number of bytes after the header. The offsets in the JSON are relative to
// dataStart and are returned as positions in the file.
std::optional<TensorEntry> entryFrom(const nlohmann::json& value, std::uint64_t dataStart, std::uint64_t dataSize)
{
    if (!value.is_object()) return std::nullopt;
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
        offsets == value.end() || !offsets->is_array() || offsets->size() != 2)
        return std::nullopt;
    TensorEntry entry;
    const std::optional<TensorType> type = typeNamed(dtype->get<std::string>());
    if (!type) return std::nullopt;
    entry.type = *type;
    // The element count is bounded by the data size, so the product cannot overflow once each
    // factor has been checked against it.
    std::uint64_t elements = 1;
    // With 100 data bytes and shape [20, 6], 20 passes since 1 <= 100 / 20, then 6 is refused
    // since 20 > 100 / 6 = 16. An empty shape leaves one element, a scalar; a zero extent skips
    // the division and makes the count zero.
    for (const nlohmann::json& extent : *shape) {
        if (!extent.is_number_unsigned()) return std::nullopt;
        const std::uint64_t size = extent.get<std::uint64_t>();
        if (size != 0 && elements > dataSize / size) return std::nullopt;
        elements *= size;
        entry.shape.push_back(std::int64_t(size));
    }
    for (const nlohmann::json& offset : *offsets)
        if (!offset.is_number_unsigned()) return std::nullopt;
    const std::uint64_t begin = (*offsets)[0].get<std::uint64_t>();
    const std::uint64_t end = (*offsets)[1].get<std::uint64_t>();
    // begin > end is tested first so that the unsigned subtraction cannot wrap. An F32 tensor of
    // shape [2, 3] must span exactly 24 bytes.
    if (begin > end || end > dataSize || end - begin != elements * elementSize(entry.type)) return std::nullopt;
    entry.begin = dataStart + begin;
    entry.end = dataStart + end;
    return entry;
}

// Empty tensors occupy no bytes and are left out. Once sorted by start, any overlap shows up
// between some pair of neighbours, so one pass is enough. Ranges that only touch, such as [0, 24)
// and [24, 48), do not overlap.
bool rangesOverlap(const std::map<std::string, TensorEntry>& tensors)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& [name, entry] : tensors)
        if (entry.end > entry.begin) ranges.emplace_back(entry.begin, entry.end);
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second) return true;
    return false;
}

}  // namespace

std::optional<SafetensorsHeader> readSafetensorsHeader(const std::string& path)
{
    const Descriptor file(path);
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const std::uint64_t fileSize = std::uint64_t(status.st_size);
    unsigned char lengthBytes[8];
    // The size test comes before the subtraction below, which would wrap for a file shorter than
    // the prefix.
    if (fileSize < sizeof lengthBytes || !readFully(file.get(), lengthBytes, sizeof lengthBytes, 0)) return std::nullopt;
    std::uint64_t headerLength = 0;
    // The last byte is the most significant, so it is shifted in first: bytes 16, 1 and six zeros
    // give 1 * 256 + 16 = 272.
    for (int i = 7; i >= 0; --i) headerLength = headerLength << 8 | lengthBytes[i];
    if (headerLength > largestHeader || headerLength > fileSize - sizeof lengthBytes) return std::nullopt;
    std::string text(headerLength, '\0');
    if (!readFully(file.get(), text.data(), text.size(), sizeof lengthBytes)) return std::nullopt;

    const nlohmann::json header = nlohmann::json::parse(text, nullptr, false);
    if (!header.is_object()) return std::nullopt;
    SafetensorsHeader result;
    result.fileSize = fileSize;
    const std::uint64_t dataStart = sizeof lengthBytes + headerLength;
    for (const auto& [name, value] : header.items()) {
        // This reserved key holds free-form text about the file rather than a tensor, so entryFrom
        // would refuse it.
        if (name == "__metadata__") continue;
        std::optional<TensorEntry> entry = entryFrom(value, dataStart, fileSize - dataStart);
        if (!entry) return std::nullopt;
        result.tensors.emplace(name, std::move(*entry));
    }
    if (rangesOverlap(result.tensors)) return std::nullopt;
    return result;
}

}  // namespace ostrel::platform::whisper
