// The speech engine's own live loop, as its documentation shows it, for bench/live-latency.sh to
// pair against `transcribe --stream`: reads s16le 16 kHz mono from standard input as it comes,
// hands every read to the decoder at once, and prints a "ready" line, a "partial" line whenever the
// open utterance's hypothesis changes and a "final" line when the voice-activity detection closes
// it, each with the utterance's end in seconds. Noise and silence words are left in: only the
// timing matters here.
// Usage: engine-live-loop MODEL_FOLDER [ENGINE OPTION VALUE ...]
// (the folder holding en-us/, en-us.lm.bin, cmudict-en-us.dict; options as the engine's command
// line takes them, e.g. -maxhmmpf 10000)

#include <err.h>
#include <pocketsphinx.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void line(const char* kind, const char* text, double end)
{
    std::string escaped;
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') escaped += '\\';
        escaped += *c;
    }
    std::printf("{\"kind\":\"%s\",\"text\":\"%s\",\"end\":%.2f}\n", kind, escaped.c_str(), end);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc % 2 != 0) return 2;
    err_set_logfp(nullptr);
    const std::string model = argv[1];
    const std::string hmm = model + "/en-us";
    const std::string lm = model + "/en-us.lm.bin";
    const std::string dict = model + "/cmudict-en-us.dict";
    std::vector<char*> options{const_cast<char*>("-hmm"), const_cast<char*>(hmm.c_str()), const_cast<char*>("-lm"),
                               const_cast<char*>(lm.c_str()), const_cast<char*>("-dict"), const_cast<char*>(dict.c_str())};
    options.insert(options.end(), argv + 2, argv + argc);
    cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), std::int32_t(options.size()), options.data(), TRUE);
    ps_decoder_t* decoder = config != nullptr ? ps_init(config) : nullptr;
    if (decoder == nullptr || ps_start_utt(decoder) < 0) return 1;
    line("ready", "", 0);
    std::int16_t samples[2048];
    std::int64_t total = 0;
    bool speaking = false;
    std::string last;
    std::uint8_t odd = 0;
    bool haveOdd = false;
    for (;;) {
        std::uint8_t bytes[sizeof samples];
        std::size_t have = 0;
        if (haveOdd) bytes[have++] = odd;
        const ssize_t count = read(0, bytes + have, sizeof bytes - have);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        have += std::size_t(count);
        haveOdd = have % 2 != 0;
        if (haveOdd) odd = bytes[have - 1];
        const std::size_t frames = have / 2;
        for (std::size_t index = 0; index < frames; ++index) {
            samples[index] = std::int16_t(bytes[2 * index] | (bytes[2 * index + 1] << 8));
        }
        ps_process_raw(decoder, samples, frames, FALSE, FALSE);
        total += std::int64_t(frames);
        const bool inSpeech = ps_get_in_speech(decoder) != 0;
        const char* hypothesis = ps_get_hyp(decoder, nullptr);
        if (inSpeech && hypothesis != nullptr && *hypothesis != '\0' && last != hypothesis) {
            last = hypothesis;
            line("partial", hypothesis, double(total) / 16000);
        }
        if (speaking && !inSpeech) {
            ps_end_utt(decoder);
            hypothesis = ps_get_hyp(decoder, nullptr);
            if (hypothesis != nullptr && *hypothesis != '\0') line("final", hypothesis, double(total) / 16000);
            last.clear();
            ps_start_utt(decoder);
        }
        speaking = inSpeech;
    }
    ps_end_utt(decoder);
    const char* hypothesis = ps_get_hyp(decoder, nullptr);
    if (hypothesis != nullptr && *hypothesis != '\0') line("final", hypothesis, double(total) / 16000);
    line("done", "", double(total) / 16000);
    return 0;
}
