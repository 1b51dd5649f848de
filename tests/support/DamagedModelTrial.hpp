#pragma once

namespace ostrel::testing {

// Under ThreadSanitizer the trial load of a damaged model in a forked child can pass where the
// real load then crashes: whether reading past a truncated file faults depends on what is mapped
// after it, which that runtime changes. An open fault of the trial; the other builds test it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool damagedModelTrialIsUnreliable = true;
#else
inline constexpr bool damagedModelTrialIsUnreliable = false;
#endif
inline constexpr const char* damagedModelTrialReason =
    "under ThreadSanitizer the trial load passes a damaged model the real load crashes on";

}  // namespace ostrel::testing
