#include "SpeechFixtures.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ostrel::testing {
namespace {

const std::string modelFolder = "/usr/share/pocketsphinx/model/en-us/";

std::uint32_t littleEndian(const char* bytes, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t index = count; index-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[index]);
    return value;
}

void appendLittleEndian(std::string& bytes, std::uint32_t value, std::size_t count)
{
    for (std::size_t index = 0; index < count; ++index) bytes.push_back(static_cast<char>((value >> (8 * index)) & 0xff));
}

}  // namespace

ScratchFolder::ScratchFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-e2e-speech-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
}

ScratchFolder::~ScratchFolder()
{
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
}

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

std::int64_t roundedMilliseconds(std::int64_t frames, std::uint32_t sampleRate)
{
    // Exact in integers: (frames * 1000 / rate) + 1/2, truncated, for non-negative lengths.
    return (2 * frames * 1000 + sampleRate) / (2 * static_cast<std::int64_t>(sampleRate));
}

void writeSilentWav(const std::string& path, std::uint32_t sampleRate, std::uint16_t channels, std::int64_t frames)
{
    const std::uint32_t blockAlign = 2u * channels;
    const auto dataSize = static_cast<std::uint32_t>(frames * blockAlign);
    std::string bytes = "RIFF";
    appendLittleEndian(bytes, 36 + dataSize, 4);
    bytes += "WAVEfmt ";
    appendLittleEndian(bytes, 16, 4);
    appendLittleEndian(bytes, 1, 2);  // integer PCM
    appendLittleEndian(bytes, channels, 2);
    appendLittleEndian(bytes, sampleRate, 4);
    appendLittleEndian(bytes, sampleRate * blockAlign, 4);
    appendLittleEndian(bytes, blockAlign, 2);
    appendLittleEndian(bytes, 16, 2);
    bytes += "data";
    appendLittleEndian(bytes, dataSize, 4);
    bytes.append(dataSize, '\0');
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool runQuietly(const std::string& command)
{
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

std::string outputOf(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(("(" + command + ") 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> buffer{};
    for (std::size_t count; (count = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), count);
    pclose(pipe);
    return output;
}

std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::vector<std::string> librivoxClips()
{
    std::vector<std::string> clips;
    std::ifstream list(librivoxFolder + "fileids");
    for (std::string clip; list >> clip;) clips.push_back(clip);
    return clips;
}

std::string librivoxPath(const std::string& clip)
{
    return librivoxFolder + clip + ".wav";
}

std::string librivoxReference(const std::string& clip)
{
    std::ifstream list(librivoxFolder + "transcription");
    for (std::string line; std::getline(list, line);) {
        if (line.find("(" + clip + ")") == std::string::npos) continue;
        std::istringstream tokens(line);
        std::string text;
        for (std::string token; tokens >> token;) {
            if (token.front() == '<' || token.front() == '(') continue;
            text += (text.empty() ? "" : " ") + token;
        }
        return text;
    }
    return {};
}

std::string engineTranscript(const std::string& path)
{
    // The engine's diagnostics go to standard error, which outputOf throws away.
    return outputOf("pocketsphinx_continuous -infile " + shellQuoted(path) + " -hmm " +
                    shellQuoted(modelFolder + "en-us") + " -lm " + shellQuoted(modelFolder + "en-us.lm.bin") +
                    " -dict " + shellQuoted(modelFolder + "cmudict-en-us.dict"));
}

std::vector<std::string> wordsOf(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string token; stream >> token;) {
        // Punctuation of a written sentence is not heard; an apostrophe is part of the word.
        std::string word;
        for (unsigned char c : token)
            if (std::isalnum(c) || c == '\'') word.push_back(char(std::tolower(c)));
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

std::string trimmed(const std::string& text)
{
    const char* const blanks = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

WordErrors& WordErrors::operator+=(const WordErrors& other)
{
    errors += other.errors;
    referenceWords += other.referenceWords;
    return *this;
}

WordErrors wordErrors(const std::string& reference, const std::string& hypothesis)
{
    const std::vector<std::string> expected = wordsOf(reference);
    const std::vector<std::string> heard = wordsOf(hypothesis);
    // One row of the edit-distance table at a time.
    std::vector<std::size_t> previous(heard.size() + 1);
    for (std::size_t column = 0; column <= heard.size(); ++column) previous[column] = column;
    for (std::size_t row = 1; row <= expected.size(); ++row) {
        std::vector<std::size_t> current(heard.size() + 1);
        current[0] = row;
        for (std::size_t column = 1; column <= heard.size(); ++column) {
            const std::size_t substitution = previous[column - 1] + (expected[row - 1] == heard[column - 1] ? 0 : 1);
            current[column] = std::min({substitution, previous[column] + 1, current[column - 1] + 1});
        }
        previous = std::move(current);
    }
    return {previous[heard.size()], expected.size()};
}

nlohmann::ordered_json parsedLine(const std::string& line)
{
    return nlohmann::ordered_json::parse(line, nullptr, false);
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& object)
{
    std::vector<std::string> keys;
    if (!object.is_object()) return keys;
    for (const auto& member : object.items()) keys.push_back(member.key());
    return keys;
}

JobOutcome runTranscriber(const std::vector<std::string>& arguments, JobOptions options)
{
    options.timeout = std::chrono::minutes(5);
    return runProgram(OSTREL_EXECUTABLE, arguments, options);
}

}  // namespace ostrel::testing
