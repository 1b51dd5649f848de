#pragma once

namespace ostrel {

// Makes the process safe to run however it was started. Called before anything else runs, the
// libraries' constructors included, so before a library starts a thread or anything opens a file:
// - a closed descriptor 0, 1 or 2 is pointed at /dev/null, so that no file the helper opens later
//   becomes its standard input or output (a closed standard input reads as empty input);
// - descriptor 2 points at /dev/null whatever it was, so nothing any library writes there is seen;
// - SIGXFSZ is ignored, so a write past the file-size limit fails with EFBIG and the job reports
//   it rather than the signal ending the process without a line.
void prepareProcess();

}  // namespace ostrel
