/*
 * Puts the FFmpeg reader, writer and converter behind the AudioFiles interface: the constructor
 * sets FFmpeg up first, and later calls pass their arguments straight to a factory and return its
 * result.
 */
#include "platform/ffmpeg/FfmpegAudioFiles.hpp"

#include "platform/ffmpeg/FfmpegAllocationLimit.hpp"
#include "platform/ffmpeg/FfmpegAudioConverter.hpp"
#include "platform/ffmpeg/FfmpegAudioFileReader.hpp"
#include "platform/ffmpeg/FfmpegAudioFileWriter.hpp"
#include "platform/ffmpeg/FfmpegLog.hpp"

namespace ostrel::platform {

FfmpegAudioFiles::FfmpegAudioFiles()
{
    silenceFfmpegLog();
    limitFfmpegAllocations();
}

std::unique_ptr<AudioFileReader> FfmpegAudioFiles::openForReading(const std::string& path)
{
    return FfmpegAudioFileReader::open(path);
}

std::unique_ptr<AudioFileWriter> FfmpegAudioFiles::openForWriting(const std::string& path,
                                                                 const AudioFileSettings& settings,
                                                                 SampleType commonFormat, bool interleaved)
{
    // Null unless the settings ask for AAC and the path's extension picks an MPEG-4 muxer; an
    // existing regular file is emptied here, before any audio arrives.
    return FfmpegAudioFileWriter::open(path, settings, commonFormat, interleaved);
}

std::unique_ptr<AudioConverter> FfmpegAudioFiles::makeConverter(const AudioFormat& from, const AudioFormat& to)
{
    return FfmpegAudioConverter::make(from, to);
}

}  // namespace ostrel::platform
