#pragma once

#include <string>

namespace ostrel::testing {

// Captures everything written to file descriptor 2 while it lives.
class StandardErrorCapture {
public:
    StandardErrorCapture();
    ~StandardErrorCapture();
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // What was written so far; ends the capture.
    std::string finish();

private:
    int saved_ = -1;
    std::string file_;
};

}  // namespace ostrel::testing
