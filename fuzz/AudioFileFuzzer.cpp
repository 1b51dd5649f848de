// Any bytes as an audio file: opening fails quietly or gives a format and length, and reading as
// the recogniser reads (16 kHz mono) ends without ever yielding more than the length allows.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ffmpeg/FfmpegAudioFiles.hpp"

namespace {

using ostrel::platform::AudioFormat;
using ostrel::platform::PCMBuffer;
using ostrel::platform::SampleType;

// Enough to read every seed whole; a file claiming more is cut off here, not read for minutes.
constexpr int maximumReads = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ostrel::platform::FfmpegAudioFiles audioFiles;
    // A file in memory, opened by its path as any recording would be.
    const int file = memfd_create("recording", MFD_CLOEXEC);
    if (file < 0 || write(file, data, size) != ssize_t(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(file);
    {
        const std::unique_ptr<ostrel::platform::AudioFileReader> reader = audioFiles.openForReading(path);
        if (reader) {
            const double rate = reader->fileFormat().sampleRate();
            if (!(rate > 0) || reader->length() < 0) std::abort();
            const AudioFormat format = *AudioFormat::make(SampleType::int16, 16000, 1, true);
            const std::shared_ptr<PCMBuffer> buffer = PCMBuffer::make(format, 4096);
            // What the length allows at the output rate, and what the resampler may hold back.
            const double allowed = double(reader->length()) * 16000 / rate + 64 + 16000 / rate;
            double read = 0;
            for (int reads = 0; reads < maximumReads && reader->read(*buffer) && buffer->frameLength() > 0; ++reads) {
                if (buffer->frameLength() > buffer->frameCapacity()) std::abort();
                read += buffer->frameLength();
            }
            if (read > allowed) std::abort();
        }
    }
    close(file);
    return 0;
}
