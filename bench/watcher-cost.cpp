// The device watcher's cost per notification. A simulated machine with many devices, each with
// a render side (and every other one a capture side) whose volume and mute are followed; the
// watcher starts on its queue, then property changes arrive in bursts, half of them setting the
// value a property already holds (as some drivers notify), each burst handled before the next.
// Prints the CPU time of the watcher's queue thread, the process's CPU time and the wall time
// per delivered notification, and the lines the watcher printed. The watcher writes to fd 1,
// which points at a pipe read by a counting thread while it runs.
// Usage: watcher-cost [changes] [devices] [burst]

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "devices/DeviceWatcher.hpp"
#include "platform/sim/SimAudioHardware.hpp"
#include "runtime/SerialQueue.hpp"

namespace {

using namespace ostrel;
using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;
using platform::OSStatus;

constexpr std::uint32_t render = platform::kAudioObjectPropertyScopeOutput;
constexpr std::uint32_t capture = platform::kAudioObjectPropertyScopeInput;
const AudioObjectPropertyAddress renderVolume{platform::kAudioDevicePropertyVolumeScalar, render, 0};
const AudioObjectPropertyAddress renderMute{platform::kAudioDevicePropertyMute, render, 0};
const AudioObjectPropertyAddress captureVolume{platform::kAudioDevicePropertyVolumeScalar, capture, 0};

// The simulator, counting every notification it delivers to a listener registered through it.
class CountingHardware final : public platform::SimAudioHardware {
public:
    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      SerialQueue& queue, const platform::AudioObjectPropertyListenerBlock& listener) override
    {
        auto counted = std::make_shared<const std::function<void()>>([this, listener] {
            delivered_.fetch_add(1, std::memory_order_relaxed);
            (*listener)();
        });
        const OSStatus status = SimAudioHardware::addPropertyListenerBlock(object, address, queue, counted);
        if (status == platform::noErr) counted_[listener.get()] = counted;
        return status;
    }

    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         SerialQueue& queue,
                                         const platform::AudioObjectPropertyListenerBlock& listener) override
    {
        const auto found = counted_.find(listener.get());
        if (found == counted_.end()) return SimAudioHardware::removePropertyListenerBlock(object, address, queue, listener);
        const OSStatus status = SimAudioHardware::removePropertyListenerBlock(object, address, queue, found->second);
        if (status == platform::noErr) counted_.erase(found);
        return status;
    }

    std::uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> delivered_{0};
    // Registration and removal both run on the watcher's queue, so the map needs no lock.
    std::map<const void*, platform::AudioObjectPropertyListenerBlock> counted_;
};

// Reads everything written to fd 1 while it lives, counting lines; fd 1 is restored at the end.
class StdoutLineCounter {
public:
    StdoutLineCounter()
    {
        std::fflush(stdout);
        int ends[2];
        if (pipe(ends) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        readEnd_ = ends[0];
        saved_ = dup(1);
        dup2(ends[1], 1);
        close(ends[1]);
        reader_ = std::thread([this] {
            char bytes[65536];
            ssize_t got = 0;
            while ((got = read(readEnd_, bytes, sizeof bytes)) > 0) lines_ += std::uint64_t(std::count(bytes, bytes + got, '\n'));
        });
    }

    // Puts fd 1 back, which closes the pipe's last write end, and returns the lines read.
    std::uint64_t finish()
    {
        dup2(saved_, 1);
        close(saved_);
        reader_.join();
        close(readEnd_);
        return lines_;
    }

private:
    int readEnd_ = -1;
    int saved_ = -1;
    std::thread reader_;
    std::uint64_t lines_ = 0;
};

double seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Device {
    AudioObjectID id = 0;
    int volumeStep = 50;
    bool muted = false;
};

}  // namespace

int main(int argc, char** argv)
{
    const long changes = argc > 1 ? std::atol(argv[1]) : 10000;
    const long deviceCount = argc > 2 ? std::atol(argv[2]) : 200;
    const long burst = argc > 3 ? std::atol(argv[3]) : 100;
    if (changes < 2 || deviceCount < 1 || burst < 2) {
        std::fprintf(stderr, "usage: watcher-cost [changes >= 2] [devices >= 1] [burst >= 2]\n");
        return 2;
    }

    CountingHardware hardware;
    std::vector<Device> devices;
    for (long i = 0; i < deviceCount; ++i) {
        platform::SimDevice device{.name = "Device " + std::to_string(i),
                                   .uid = "device-" + std::to_string(i),
                                   .outputStreams = 2,
                                   .inputStreams = i % 2 == 0 ? 1u : 0u,
                                   .properties = {{renderVolume, 0.5f, true}, {renderMute, 0u, true}}};
        if (i % 2 == 0) device.properties.push_back({captureVolume, 0.7f, true});
        devices.push_back({hardware.addDevice(device)});
    }
    hardware.setProperty(platform::kAudioObjectSystemObject,
                         {platform::kAudioHardwarePropertyDefaultOutputDevice, platform::kAudioObjectPropertyScopeGlobal, 0},
                         devices.front().id);

    StdoutLineCounter counter;
    SerialQueue queue("bench.devices");
    std::shared_ptr<DeviceWatcher> watcher = DeviceWatcher::make(hardware, queue);
    clockid_t watcherClock{};
    const auto startBegan = std::chrono::steady_clock::now();
    queue.sync([&] {
        pthread_getcpuclockid(pthread_self(), &watcherClock);
        watcher->start();
    });
    const double startMilliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - startBegan).count();
    const std::size_t listeners = hardware.listenerCount();

    // Pairs of a change and its repeat, spread over the devices; every fourth pair is a mute.
    const double watcherCpuStart = seconds(watcherClock);
    const double processCpuStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
    const std::uint64_t deliveredStart = hardware.delivered();
    const auto wallStart = std::chrono::steady_clock::now();
    const long pairs = changes / 2;
    const long pairsPerBurst = burst / 2;
    for (long pair = 0; pair < pairs; ++pair) {
        Device& device = devices[std::size_t(pair * 37 % deviceCount)];
        if (pair % 4 == 3) {
            device.muted = !device.muted;
            for (int twice = 0; twice < 2; ++twice) hardware.setProperty(device.id, renderMute, std::uint32_t(device.muted));
        } else {
            device.volumeStep = device.volumeStep % 90 + 1;
            for (int twice = 0; twice < 2; ++twice) hardware.setProperty(device.id, renderVolume, float(device.volumeStep) / 100);
        }
        if ((pair + 1) % pairsPerBurst == 0 || pair + 1 == pairs) hardware.waitForDeliveries();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double processCpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - processCpuStart;
    const double watcherCpu = seconds(watcherClock) - watcherCpuStart;
    const std::uint64_t delivered = hardware.delivered() - deliveredStart;

    queue.sync([&] { watcher->stop(); });
    const std::uint64_t lines = counter.finish();

    std::printf("%ld devices, %zu listeners after start (start took %.2f ms)\n", deviceCount, listeners,
                startMilliseconds);
    std::printf("%ld property changes (%ld new values, %ld repeats) in bursts of %ld: %llu notifications delivered\n",
                pairs * 2, pairs, pairs, pairsPerBurst * 2, static_cast<unsigned long long>(delivered));
    if (delivered == 0) {
        std::fprintf(stderr, "no notification was delivered\n");
        return 1;
    }
    const double perNotification = 1e6 / double(delivered);
    std::printf("per notification: %.2f us CPU on the watcher's queue, %.2f us CPU in the process, %.2f us wall\n",
                watcherCpu * perNotification, processCpu * perNotification, wall * perNotification);
    std::printf("lines printed: %llu (one per new value expected: %ld)\n", static_cast<unsigned long long>(lines),
                pairs);
    return 0;
}
