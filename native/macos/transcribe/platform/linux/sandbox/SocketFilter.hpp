#pragma once

namespace ostrel::sandbox {

// Landlock denies TCP but not UDP nor a connection to a named Unix socket, and through the sound
// server's socket a confined process could still change devices or have the server write files.
// This seccomp filter makes creating any socket fail with EACCES (and io_uring, which could create
// one past the filter, unavailable) for the calling thread and what it starts later. Needs
// no_new_privs already set; false when the filter could not be installed or the processor is
// not one it knows.
bool denySockets();

}  // namespace ostrel::sandbox
