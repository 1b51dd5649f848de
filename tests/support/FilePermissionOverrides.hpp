#pragma once

namespace ostrel::testing {

// Gives up, for this process and every program it starts, the rights that let root write where
// a file's permissions say no, so that a read-only folder is read-only as it is for a user.
// Nothing to give up when not running as root. False when they could not be dropped.
bool dropFilePermissionOverrides();

}  // namespace ostrel::testing
