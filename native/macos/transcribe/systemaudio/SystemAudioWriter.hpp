#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/AudioFiles.hpp"
#include "platform/AudioFormat.hpp"
#include "platform/PCMBuffer.hpp"

namespace ostrel {

// Brings the buffer lists of the tap's I/O cycles into the recording file's processing format
// and appends them to the file. Lives on the capture queue: take, stop and both callbacks run
// there only, so it has no lock. It never closes the file; the capture does after stop.
class SystemAudioWriter {
public:
    static std::shared_ptr<SystemAudioWriter> make(platform::AudioFiles& audioFiles,
                                                   std::shared_ptr<platform::AudioFileWriter> file,
                                                   const platform::AudioFormat& tapFormat,
                                                   std::function<void()> onFirstBuffer,
                                                   std::function<void()> onFailure);

    // False only when the tap's audio needs converting and no converter could be made.
    bool canWrite() const;
    // Processes the input of one I/O cycle, borrowed for the call. Never fails: a buffer that
    // cannot be wrapped or converted is dropped, a write error sets failed and reports once.
    void take(const platform::AudioBufferList& input);
    // Later buffer lists are ignored.
    void stop();
    bool failed() const { return failed_; }

    SystemAudioWriter(std::shared_ptr<platform::AudioFileWriter> file, platform::AudioFormat wrapFormat,
                      std::unique_ptr<platform::AudioConverter> converter, std::function<void()> onFirstBuffer,
                      std::function<void()> onFailure);

private:
    // The buffer in the file's processing format; no value when the conversion yields nothing.
    std::shared_ptr<platform::PCMBuffer> convert(const std::shared_ptr<platform::PCMBuffer>& buffer);

    std::shared_ptr<platform::AudioFileWriter> file_;
    platform::AudioFormat wrapFormat_;
    std::unique_ptr<platform::AudioConverter> converter_;
    std::function<void()> onFirstBuffer_;
    std::function<void()> onFailure_;
    bool announced_ = false;
    bool stopped_ = false;
    bool failed_ = false;
};

}  // namespace ostrel
