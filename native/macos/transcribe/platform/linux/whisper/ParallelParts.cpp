#include "platform/linux/whisper/ParallelParts.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace ostrel::platform::whisper {
namespace {

std::atomic<unsigned> partThreads{1};

}  // namespace

void setPartThreads(unsigned threads) { partThreads = std::max(1u, threads); }

void forEachPart(std::size_t count, std::size_t minimumPart, const std::function<void(std::size_t, std::size_t)>& work)
{
    const std::size_t parts = std::min<std::size_t>(partThreads, count / std::max<std::size_t>(1, minimumPart));
    if (parts <= 1) {
        work(0, count);
        return;
    }
    std::vector<std::thread> helpers;
    helpers.reserve(parts - 1);
    const auto begin = [&](std::size_t part) { return count * part / parts; };
    std::size_t done = parts;
    for (std::size_t part = 1; part < parts; ++part) {
        try {
            helpers.emplace_back(work, begin(part), begin(part + 1));
        } catch (const std::exception&) {
            // No thread (or no memory for one) to be had: the calling thread does the rest itself.
            done = part;
            break;
        }
    }
    work(0, begin(1));
    for (std::thread& helper : helpers) helper.join();
    if (done < parts) work(begin(done), count);
}

}  // namespace ostrel::platform::whisper
