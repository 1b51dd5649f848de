// What checking a model's files costs against what it guards: the engine's own load of the same
// model, and the trial load in a forked child that the check replaced. Rounds interleave the
// three so that a busy machine weighs on each alike; medians are printed.
// Usage: model-check-cost [rounds] [model folder]

#include <err.h>
#include <pocketsphinx.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/speech/PocketsphinxModel.hpp"
#include "platform/linux/speech/modelcheck/PocketsphinxModelCheck.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Work>
double millisecondsOf(Work&& work)
{
    const Clock::time_point start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The acoustic model and the dictionary loaded in a child that ends at once, as the trial did.
bool trialLoad(const ostrel::platform::PocketsphinxModelFiles& files)
{
    const pid_t child = fork();
    if (child == 0) {
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acousticModel.c_str(), "-dict",
                                       files.dictionary.c_str(), "-keyphrase", "<sil>", nullptr);
        _exit(config != nullptr && ps_init(config) != nullptr ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::string folder = argc > 2 ? argv[2] : "/usr/share/pocketsphinx/model/en-us";
    const auto files = ostrel::platform::modelFilesIn(folder);
    if (!files || rounds < 1) {
        std::fprintf(stderr, "usage: model-check-cost [rounds] [model folder with a complete model]\n");
        return 2;
    }
    err_set_logfp(nullptr);
    std::vector<double> check, trial, load;
    for (int round = 0; round < rounds; ++round) {
        check.push_back(millisecondsOf([&] {
            if (!ostrel::platform::checkPocketsphinxModel(*files).isSound()) std::exit(1);
        }));
        trial.push_back(millisecondsOf([&] {
            if (!trialLoad(*files)) std::exit(1);
        }));
        load.push_back(millisecondsOf([&] {
            if (!ostrel::platform::PocketsphinxDecoder::load(*files)) std::exit(1);
        }));
    }
    std::printf("rounds %d\n", rounds);
    std::printf("check of the files   %8.1f ms\n", median(check));
    std::printf("trial load (before)  %8.1f ms   check / trial %.2f\n", median(trial), median(check) / median(trial));
    std::printf("decoder load         %8.1f ms   check / load  %.2f\n", median(load), median(check) / median(load));
}
