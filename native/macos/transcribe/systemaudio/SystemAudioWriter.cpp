/*
 * Passes captured audio to the recording file, converting it first when the tap's format differs
 * from the file's. The factory picks the direct or the converting path once, and each I/O cycle
 * then goes through wrapping, optional conversion and writing. Stopping or a failed write ends
 * this for good.
 */
#include "systemaudio/SystemAudioWriter.hpp"

#include <utility>

namespace ostrel {

using namespace platform;

namespace {

// Extra room for what a resampler held back from the previous cycle.
constexpr std::uint32_t conversionHeadroom = 1024;

}  // namespace

std::shared_ptr<SystemAudioWriter> SystemAudioWriter::make(AudioFiles& audioFiles, std::shared_ptr<AudioFileWriter> file,
                                                           const AudioFormat& tapFormat,
                                                           std::function<void()> onFirstBuffer,
                                                           std::function<void()> onFailure)
{
    const AudioFormat processingFormat = file->processingFormat();
    // The common case: the tap already delivers what the file takes, so cycles are written as they come.
    if (tapFormat == processingFormat) {
        return std::make_shared<SystemAudioWriter>(std::move(file), processingFormat, nullptr, std::move(onFirstBuffer),
                                                   std::move(onFailure));
    }
    // A missing converter is not reported here; canWrite tells the caller, who must ask before the
    // first cycle.
    auto converter = audioFiles.makeConverter(tapFormat, processingFormat);
    return std::make_shared<SystemAudioWriter>(std::move(file), tapFormat, std::move(converter),
                                               std::move(onFirstBuffer), std::move(onFailure));
}

SystemAudioWriter::SystemAudioWriter(std::shared_ptr<AudioFileWriter> file, AudioFormat wrapFormat,
                                     std::unique_ptr<AudioConverter> converter, std::function<void()> onFirstBuffer,
                                     std::function<void()> onFailure)
    : file_(std::move(file)),
      wrapFormat_(wrapFormat),
      converter_(std::move(converter)),
      onFirstBuffer_(std::move(onFirstBuffer)),
      onFailure_(std::move(onFailure))
{
}

bool SystemAudioWriter::canWrite() const
{
    return wrapFormat_ == file_->processingFormat() || converter_ != nullptr;
}

void SystemAudioWriter::take(const AudioBufferList& input)
{
    // Returning after a failure is what keeps onFailure_ to a single call.
    if (stopped_ || failed_) return;
    auto wrapped = PCMBuffer::wrap(wrapFormat_, input);
    if (!wrapped || wrapped->frameLength() == 0) return;
    // Comes after the empty check and before conversion, so the first real audio is announced even
    // if the converter yields nothing for it yet.
    if (!announced_) {
        announced_ = true;
        onFirstBuffer_();
    }
    auto buffer = convert(wrapped);
    if (!buffer) return;
    if (file_->write(*buffer)) return;
    failed_ = true;
    onFailure_();
}

void SystemAudioWriter::stop()
{
    stopped_ = true;
}

std::shared_ptr<PCMBuffer> SystemAudioWriter::convert(const std::shared_ptr<PCMBuffer>& buffer)
{
    if (!converter_) return buffer;
    // A cycle of 512 frames gets room for 1536.
    auto output = PCMBuffer::make(file_->processingFormat(), buffer->frameLength() + conversionHeadroom);
    if (!output) return nullptr;
    bool handedOver = false;
    const ConverterOutputStatus status = converter_->convert(*output, [&](ConverterInputStatus& inputStatus) {
        // The converter may ask for input more than once per call. Without the flag it would get
        // the same audio twice; noDataNow, unlike an end of stream, lets it carry on with the next
        // cycle.
        if (handedOver) {
            inputStatus = ConverterInputStatus::noDataNow;
            return std::shared_ptr<PCMBuffer>();
        }
        handedOver = true;
        inputStatus = ConverterInputStatus::haveData;
        return buffer;
    });
    // An empty output is not a failure, as a resampler may hold back a short input; take just
    // skips the write.
    if (status == ConverterOutputStatus::error || output->frameLength() == 0) return nullptr;
    return output;
}

}  // namespace ostrel
