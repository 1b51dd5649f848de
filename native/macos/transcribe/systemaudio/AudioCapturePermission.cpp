/*
 * Looks up the permission service's functions at run time, so a missing library or symbol becomes
 * "no value" instead of a failure to launch. current() maps the preflight's numeric answer to a
 * state, while ask() starts a request and blocks on a semaphore that requestCompleted releases.
 */
#include "systemaudio/AudioCapturePermission.hpp"

#include <dlfcn.h>

#include <memory>
#include <semaphore>

#include "platform/CapturePermissionService.hpp"

namespace ostrel {

namespace {

// The handle is deliberately never closed: the service's threads may still call back into it.
void* symbol(const std::string& libraryPath, const char* name)
{
    void* library = dlopen(libraryPath.c_str(), RTLD_NOW);
    if (library == nullptr) return nullptr;
    return dlsym(library, name);
}

// Outlives a timed-out wait: the completion may still arrive later and must find it intact.
struct RequestState {
    std::binary_semaphore answered{0};
    bool granted = false;
};

void requestCompleted(void* context, bool granted)
{
    // Takes over the heap-held reference that ask() passed as context, so it must run only once
    // per request. The answer is stored before the release, which makes it visible to the thread
    // that acquires the semaphore.
    std::unique_ptr<std::shared_ptr<RequestState>> holder(static_cast<std::shared_ptr<RequestState>*>(context));
    (*holder)->granted = granted;
    (*holder)->answered.release();
}

}  // namespace

std::optional<AudioCapturePermission> AudioCapturePermission::fromRawValue(std::string_view raw)
{
    for (const Case value : {granted, denied, undetermined}) {
        if (AudioCapturePermission(value).rawValue() == raw) return AudioCapturePermission(value);
    }
    return std::nullopt;
}

std::string_view AudioCapturePermission::rawValue() const
{
    switch (value_) {
    case granted:
        return "granted";
    case denied:
        return "denied";
    case undetermined:
        return "undetermined";
    }
    return "undetermined";
}

std::optional<AudioCapturePermission> AudioCapturePermission::current(const std::string& libraryPath)
{
    auto preflight = reinterpret_cast<platform::TCCAccessPreflightFunction>(symbol(libraryPath, "TCCAccessPreflight"));
    if (preflight == nullptr) return std::nullopt;
    // An unlisted code gives no value, so that an unknown answer is not mistaken for a denial.
    switch (preflight(platform::kTCCServiceAudioCapture, nullptr)) {
    case 0:
        return AudioCapturePermission(granted);
    case 1:
        return AudioCapturePermission(denied);
    case 2:
        return AudioCapturePermission(undetermined);
    default:
        return std::nullopt;
    }
}

std::optional<bool> AudioCapturePermission::ask(const std::string& libraryPath, std::chrono::milliseconds deadline)
{
    auto request = reinterpret_cast<platform::TCCAccessRequestFunction>(symbol(libraryPath, "TCCAccessRequest"));
    if (request == nullptr) return std::nullopt;
    auto state = std::make_shared<RequestState>();
    // The completion gets its own shared reference: if ask() times out and drops its copy, the
    // state lives on until requestCompleted has used it.
    request(platform::kTCCServiceAudioCapture, nullptr, requestCompleted, new std::shared_ptr<RequestState>(state));
    if (!state->answered.try_acquire_for(deadline)) return std::nullopt;
    return state->granted;
}

}  // namespace ostrel
