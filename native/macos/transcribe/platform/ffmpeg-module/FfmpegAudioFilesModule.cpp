// The FFmpeg audio files as a module of their own, so that only the runs that open an audio file
// load FFmpeg's libraries.

#include <new>

#include "platform/ffmpeg-module/AudioFilesModule.hpp"
#include "platform/ffmpeg/FfmpegAudioFiles.hpp"

extern "C" __attribute__((visibility("default"))) ostrel::platform::AudioFiles* ostrelMakeAudioFiles() noexcept
{
    return new (std::nothrow) ostrel::platform::FfmpegAudioFiles();
}
