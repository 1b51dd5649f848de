#pragma once

// The audio file, format, buffer and conversion services. One implementation on FFmpeg serves
// every build; tests may wrap it to inject faults. Nothing here writes to standard error.
//
// Threading: AudioFiles may be called from any thread. A reader, writer or converter it makes
// holds no lock: it is used by one thread at a time (it may move between threads), and it may be
// destroyed on any thread once no call of it runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioFormat.hpp"
#include "platform/PCMBuffer.hpp"

namespace ostrel::platform {

// An audio file opened for reading.
class AudioFileReader {
public:
    virtual ~AudioFileReader() = default;
    // The file's own format: its sample rate and channel count as stored.
    virtual const AudioFormat& fileFormat() const = 0;
    // The exact length in sample frames at the file's own rate.
    virtual std::int64_t length() const = 0;
    // Reads the next frames, converted to the buffer's format (any rate, type or channel count),
    // filling at most its capacity and setting its frame length; a length of 0 means the end.
    // False when the file cannot be decoded further.
    virtual bool read(PCMBuffer& into) = 0;
};

// Settings of a file opened for writing.
struct AudioFileSettings {
    std::uint32_t formatID = kAudioFormatMPEG4AAC;
    double sampleRate = 0;
    std::uint32_t numberOfChannels = 1;
    std::uint32_t encoderBitRate = 0;
};

// An audio file opened for writing. Appends are in the processing format.
class AudioFileWriter {
public:
    virtual ~AudioFileWriter() = default;
    virtual const AudioFormat& processingFormat() const = 0;
    // Appends the buffer's frames; false when the file cannot be written.
    virtual bool write(const PCMBuffer& buffer) = 0;
    // Finishes the file; true when it is now complete at its path. False when it could not be
    // finished (a write failed before, or the final form could not be put in place): what was
    // written is left as it is. Safe to call more than once; later calls answer as the first.
    virtual bool close() = 0;
};

enum class ConverterInputStatus : int { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class ConverterOutputStatus : int { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Asked for input whenever the converter wants some: answers a buffer with haveData, or no
// buffer with noDataNow or endOfStream.
using ConverterInputBlock = std::function<std::shared_ptr<PCMBuffer>(ConverterInputStatus& status)>;

// Converts sample type, rate and channel count. It may hold samples back until a later call or
// until the input block answers endOfStream; noDataNow keeps that state in place.
class AudioConverter {
public:
    virtual ~AudioConverter() = default;
    // Fills the output buffer (up to its capacity) and sets its frame length.
    virtual ConverterOutputStatus convert(PCMBuffer& output, const ConverterInputBlock& input) = 0;
};

class AudioFiles {
public:
    virtual ~AudioFiles() = default;
    // True once the service's own libraries could not be loaded for lack of memory: no path would
    // have opened, whatever it held.
    virtual bool lackedMemory() const { return false; }
    // No value when the path cannot be opened as audio (missing, not audio, truncated, no stream).
    virtual std::unique_ptr<AudioFileReader> openForReading(const std::string& path) = 0;
    // The container follows from the extension (".m4a": AAC in MPEG-4 audio). No value on failure.
    virtual std::unique_ptr<AudioFileWriter> openForWriting(const std::string& path, const AudioFileSettings& settings,
                                                           SampleType commonFormat, bool interleaved) = 0;
    // No value when no conversion between the two formats can be made.
    virtual std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) = 0;
};

}  // namespace ostrel::platform
