/*
 * Backs the speech tests in three ways: it reads and writes WAV files, asks the engine's own
 * command line for a transcript to compare with, and runs the program and takes its JSON lines
 * apart. WAV parsing reports an unusable file as an empty optional, and JSON parsing a bad line as
 * a discarded value, so neither throws on malformed content.
 */
#include "SpeechFixtures.hpp"

#include <algorithm>

#include "support/Files.hpp"
#include "support/SpeechSettingsFile.hpp"
#include "support/Shell.hpp"
#include "support/TranscriptionTimeLimit.hpp"
#include "support/WavFile.hpp"

namespace ostrel::testing {
namespace {

const std::string modelFolder = "/usr/share/pocketsphinx/model/en-us/";

// Only the call matters, made while the program's globals are initialised; nothing here reads the
// variable.
[[maybe_unused]] const bool tinyByDefault = useTinyWhisperByDefault();

// Goes from the last byte down, so 80 3E gives 0x3E80, or 16000. The cast keeps bytes from 0x80 up
// from being sign-extended. At most four bytes fit.
std::uint32_t littleEndian(const char* bytes, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t index = count; index-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[index]);
    return value;
}

}  // namespace

std::optional<WavHeader> readWavHeader(const std::string& path)
{
    const std::string bytes = readFile(path);
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
    WavHeader header;
    std::uint32_t blockAlign = 0;
    for (std::size_t chunk = 12; chunk + 8 <= bytes.size();) {
        const std::string id = bytes.substr(chunk, 4);
        const std::uint32_t size = littleEndian(bytes.data() + chunk + 4, 4);
        const char* body = bytes.data() + chunk + 8;
        if (id == "fmt " && size >= 16 && chunk + 8 + 16 <= bytes.size()) {
            header.channels = static_cast<std::uint16_t>(littleEndian(body + 2, 2));
            header.sampleRate = littleEndian(body + 4, 4);
            blockAlign = littleEndian(body + 12, 2);
        } else if (id == "data") {
            // Without an earlier "fmt " chunk there is no frame size to divide by.
            if (blockAlign == 0) return std::nullopt;
            // A writer that never came back to fill in the size leaves more bytes than it claims.
            const std::size_t available = std::min<std::size_t>(size, bytes.size() - chunk - 8);
            header.frames = static_cast<std::int64_t>(available / blockAlign);
            return header;
        }
        // Chunks are padded to an even length.
        chunk += 8 + size + (size & 1u);
    }
    return std::nullopt;
}

// Eight frames at 16000 Hz are half a millisecond: (16000 + 16000) / 32000 gives 1. The rate must
// not be zero.
std::int64_t roundedMilliseconds(std::int64_t frames, std::uint32_t sampleRate)
{
    // Exact in integers: (frames * 1000 / rate) + 1/2, truncated, for non-negative lengths.
    return (2 * frames * 1000 + sampleRate) / (2 * static_cast<std::int64_t>(sampleRate));
}

void writeSilentWav(const std::string& path, std::uint32_t sampleRate, std::uint16_t channels, std::int64_t frames)
{
    writeFile(path, pcm16Wav(sampleRate, channels, std::vector<std::int16_t>(std::size_t(frames) * channels, 0)));
}

std::string engineTranscript(const std::string& path)
{
    // The engine's diagnostics go to standard error, which outputOf throws away.
    return outputOf("pocketsphinx_continuous -infile " + shellQuoted(path) + " -hmm " +
                    shellQuoted(modelFolder + "en-us") + " -lm " + shellQuoted(modelFolder + "en-us.lm.bin") +
                    " -dict " + shellQuoted(modelFolder + "cmudict-en-us.dict"));
}

nlohmann::ordered_json parsedLine(const std::string& line)
{
    return nlohmann::ordered_json::parse(line, nullptr, false);
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& object)
{
    std::vector<std::string> keys;
    // A discarded line has no keys, so comparing them fails instead of throwing.
    if (!object.is_object()) return keys;
    for (const auto& member : object.items()) keys.push_back(member.key());
    return keys;
}

JobOutcome runTranscriber(const std::vector<std::string>& arguments, JobOptions options)
{
    // Replaces any time limit the caller set.
    options.timeout = generousWait;
    return runProgram(OSTREL_EXECUTABLE, arguments, options);
}

}  // namespace ostrel::testing
