// What decoders cost in memory: loads N decoders at once in threads of their own, as the file pool
// does, then decodes a recording on each of them at once. Prints the process's resident memory
// (anonymous and file-backed), glibc's heap totals, and its data and address space after loading
// and after decoding; run it for several N (bench/decoder-memory.sh) to see what each decoder adds.
// Usage: decoder-memory [decoders] [16 kHz mono 16-bit WAV] [model folder]

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/speech/PocketsphinxModel.hpp"
#include "platform/linux/speech/PocketsphinxSpeechRecognition.hpp"

namespace {

using ostrel::platform::PocketsphinxDecoder;

long statusKib(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

void report(const char* stage, unsigned decoders)
{
    const struct mallinfo2 heap = mallinfo2();
    std::printf("%-8s %3u decoders: resident %6.1f MiB (anonymous %6.1f, files %5.1f), peak %6.1f; heap in use %6.1f MiB, "
                "free %6.1f, mapped blocks %6.1f; data %6.1f MiB, address space %6.1f\n",
                stage, decoders, statusKib("VmRSS") / 1024.0, statusKib("RssAnon") / 1024.0, statusKib("RssFile") / 1024.0,
                statusKib("VmHWM") / 1024.0, double(heap.uordblks + heap.hblkhd) / (1 << 20), double(heap.fordblks) / (1 << 20),
                double(heap.hblkhd) / (1 << 20), statusKib("VmData") / 1024.0, statusKib("VmSize") / 1024.0);
}

// The samples of a canonical WAV file's data chunk.
std::vector<std::int16_t> samplesOf(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t data = bytes.find("data");
    if (data == std::string::npos || data + 8 > bytes.size()) return {};
    std::vector<std::int16_t> samples((bytes.size() - data - 8) / 2);
    std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 2);
    return samples;
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned count = argc > 1 ? unsigned(std::max(1, std::atoi(argv[1]))) : 4;
    const char* recording = argc > 2 ? argv[2] : nullptr;
    ostrel::platform::PocketsphinxModel model(
        argc > 3 ? argv[3] : ostrel::platform::PocketsphinxSpeechRecognition::defaultModelRoot);
    if (!model.isTrusted()) {
        std::printf("no usable model\n");
        return 1;
    }
    report("checked", 0);
    std::vector<std::unique_ptr<PocketsphinxDecoder>> decoders(count);
    std::vector<std::thread> threads;
    for (unsigned index = 0; index < count; ++index) {
        threads.emplace_back([&, index] { decoders[index] = model.takeDecoder(); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& decoder : decoders) {
        if (!decoder) {
            std::printf("a decoder did not load\n");
            return 1;
        }
    }
    report("loaded", count);
    if (recording == nullptr) return 0;
    const std::vector<std::int16_t> samples = samplesOf(recording);
    if (samples.empty()) {
        std::printf("no samples in %s\n", recording);
        return 1;
    }
    threads.clear();
    std::vector<std::size_t> words(count);
    for (unsigned index = 0; index < count; ++index) {
        threads.emplace_back([&, index] {
            const ostrel::platform::HypothesisHandler tally = [&](const auto& found, bool) { words[index] += found.size(); };
            PocketsphinxDecoder& decoder = *decoders[index];
            if (!decoder.beginStream(PocketsphinxDecoder::fileBlockSamples) ||
                !decoder.process(samples.data(), samples.size(), false, tally) || !decoder.endStream(tally)) {
                words[index] = 0;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    report("decoded", count);
    std::printf("words heard by the first decoder: %zu\n", words[0]);
    for (auto& decoder : decoders) model.returnDecoder(std::move(decoder));
    return 0;
}
