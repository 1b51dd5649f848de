#pragma once

namespace ostrel {

// Points file descriptor 2 at /dev/null, so that nothing any library writes there reaches the
// process's standard error. Called first thing in main, before a library starts a thread.
void silenceStandardError();

}  // namespace ostrel
