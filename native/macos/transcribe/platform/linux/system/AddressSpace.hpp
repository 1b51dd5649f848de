#pragma once

// Room left under a cap on the address space (ulimit -v). Memory the BLAS reserves for itself is
// beyond our reach: when it cannot get it, it retries for ever or ends the process. So that cannot
// happen, whoever loads it or makes it start threads asks for that room up front and reports a
// shortage as std::bad_alloc.

#include <cstddef>

namespace ostrel::platform {

// Bytes the process's address-space limit leaves unmapped; SIZE_MAX without a limit.
std::size_t unmappedAddressSpace();
// Throws std::bad_alloc when the process's address-space limit leaves fewer than bytes unmapped.
void requireAddressSpace(std::size_t bytes);

}  // namespace ostrel::platform
