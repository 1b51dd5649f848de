#pragma once

// Loading a library that is OpenBLAS, or brings it in (pocketsphinx's sphinxbase links the
// system's libblas.so.3, which Debian points at OpenBLAS). OpenBLAS starts its thread pool as it
// loads, one thread per CPU the loading thread may run on, and from 0.3.28 maps a 128 MiB buffer
// for its first thread there too, retrying for ever when the mapping fails. Loaded here it starts
// no threads, and under an address-space cap too tight for it nothing is loaded.

namespace ostrel::platform {

// dlopen(path, RTLD_NOW | RTLD_LOCAL) with the calling thread narrowed to one CPU for the while.
// Null when the library cannot be loaded; throws std::bad_alloc when the address-space limit
// leaves no room for OpenBLAS, its buffer and the libraries that come with it.
void* openLibraryWithBlas(const char* path);

}  // namespace ostrel::platform
