#include "platform/linux/speech/DecoderMemory.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace ostrel::platform {
namespace {

constexpr std::uint64_t mebibyte = 1 << 20;

// Measured in the file pool with the en-US model (37 MB of files), 1, 13 and 15 decoders on the
// 10-minute LibriVox recording: each decoder adds 34 MiB resident, 73 MiB of data and 77-95 MiB of
// address space (its thread's stack and heap reserve space before they use it); the job with one
// decoder peaked at 140 MiB resident, 306 MiB of data and 482 MiB of address space, of which the
// language model, dictionary and word map all decoders share are about 45 MiB resident.
constexpr std::uint64_t residentPercentOfModel = 100;
constexpr std::uint64_t reservedDataPerDecoder = 40 * mebibyte;
constexpr std::uint64_t reservedAddressSpacePerDecoder = 64 * mebibyte;
constexpr std::uint64_t residentBesides = 108 * mebibyte;
constexpr std::uint64_t addressSpaceBesides = 448 * mebibyte;
constexpr std::uint64_t dataBesides = 240 * mebibyte;

std::uint64_t sizeOf(const std::filesystem::path& path)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : std::uint64_t(size);
}

void fitInto(unsigned& decoders, std::optional<std::uint64_t> headroom, std::uint64_t besides, std::uint64_t perDecoder)
{
    if (!headroom) return;
    const std::uint64_t left = *headroom > besides ? *headroom - besides : 0;
    decoders = unsigned(std::min<std::uint64_t>(decoders, left / std::max<std::uint64_t>(perDecoder, 1)));
}

}  // namespace

std::uint64_t modelFileBytes(const PocketsphinxModelFiles& files)
{
    std::uint64_t bytes = sizeOf(files.languageModel) + sizeOf(files.dictionary);
    std::error_code error;
    for (std::filesystem::directory_iterator entry(files.acousticModel, error), end; !error && entry != end;
         entry.increment(error)) {
        bytes += sizeOf(entry->path());
    }
    return bytes;
}

unsigned decodersThatFit(const MemoryHeadroom& headroom, std::uint64_t modelBytes, unsigned wanted)
{
    const std::uint64_t resident = modelBytes * residentPercentOfModel / 100;
    unsigned decoders = wanted;
    fitInto(decoders, headroom.resident, residentBesides, resident);
    fitInto(decoders, headroom.addressSpace, addressSpaceBesides, resident + reservedAddressSpacePerDecoder);
    fitInto(decoders, headroom.data, dataBesides, resident + reservedDataPerDecoder);
    return std::max(1u, decoders);
}

}  // namespace ostrel::platform
