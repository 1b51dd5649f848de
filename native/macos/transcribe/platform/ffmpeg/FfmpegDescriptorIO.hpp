#pragma once

extern "C" {
#include <libavformat/avio.h>
}

namespace ostrel::platform {

// An FFmpeg I/O context over a file descriptor that the caller keeps open: reads, writes and
// seeks go straight to that file, so FFmpeg works on the file this process opened, whatever
// the path names by then. It starts at the beginning of the file. Null when it cannot be made.
AVIOContext* openDescriptorIO(int descriptor, bool forWriting);

// Flushes what a writing context holds and frees it, leaving the descriptor open. Answers 0,
// or the first error the context met.
int closeDescriptorIO(AVIOContext*& io);

}  // namespace ostrel::platform
