#include "stream/capture_output.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "base/monotonic_clock.h"
#include "stream/audio_extraction.h"
#include "stream/status_line.h"

namespace vesk::stream {

namespace {

// True when the attachments describe a complete frame: every entry is a
// dictionary, there is at least one, and the first holds the status 0 as an
// integer.
bool isCompleteFrame(const platform::AttachmentsArray* attachments) {
  if (attachments == nullptr) return false;
  const bool allDictionaries =
      std::all_of(attachments->begin(), attachments->end(), [](const auto& entry) { return entry.has_value(); });
  if (!allDictionaries || attachments->empty()) return false;
  const platform::AttachmentDictionary& info = *attachments->front();
  const auto status = info.find(platform::kFrameInfoStatus);
  if (status == info.end()) return false;
  const auto* value = std::get_if<std::int64_t>(&status->second);
  return value != nullptr && *value == static_cast<std::int64_t>(platform::FrameStatus::complete);
}

}  // namespace

CaptureOutput::CaptureOutput(std::function<void()> onStop, platform::MediaCodecs& codecs, std::FILE* err, int outFd,
                             WriteFunction write, bool timestamps)
    : writer_(outFd, std::move(write)),
      ciContext_(codecs.makeImageContext({.useSoftwareRenderer = false, .cacheIntermediates = false})),
      colorSpace_(codecs.makeDeviceRGBColorSpace()),
      onStop_(std::move(onStop)),
      err_(err),
      timestamps_(timestamps) {}

std::optional<std::uint64_t> CaptureOutput::stampOf(const platform::SampleBuffer& buffer) const {
  if (!timestamps_) return std::nullopt;
  if (const std::optional<std::int64_t> captured = buffer.presentationTimeMicros(); captured && *captured >= 0) {
    return static_cast<std::uint64_t>(*captured);
  }
  return static_cast<std::uint64_t>(base::monotonicMicros());
}

void CaptureOutput::didStopWithError(platform::Stream&, const platform::Error& error) {
  writeStatusLine(err_, statusLine("vesk-capture stopped: ", error.localizedDescription));
  if (onStop_) onStop_();
}

void CaptureOutput::didOutputSampleBuffer(platform::Stream&, const std::shared_ptr<platform::SampleBuffer>& buffer,
                                          platform::StreamOutputType type) {
  if (!buffer || !buffer->isValid()) return;
  switch (static_cast<std::int64_t>(type)) {
    case static_cast<std::int64_t>(platform::StreamOutputType::screen):
      handleVideo(*buffer);
      return;
    case static_cast<std::int64_t>(platform::StreamOutputType::audio):
      handleAudio(*buffer);
      return;
    default:
      return;
  }
}

void CaptureOutput::handleVideo(const platform::SampleBuffer& buffer) {
  if (!isCompleteFrame(buffer.sampleAttachmentsArray())) return;
  const platform::PixelBuffer* pixels = buffer.imageBuffer();
  if (pixels == nullptr) return;
  // Without an encoder (the codecs could not make one) every frame is
  // dropped, as a failed encode would be.
  if (!ciContext_ || !colorSpace_ || !beginEncoding()) {  // dropped: never queued, never retried
    framesDropped_.fetch_add(1);
    return;
  }
  const std::optional<std::uint64_t> stamp = stampOf(buffer);

  // The encode and the write run with no lock held, so audio packets keep
  // flowing while a frame is encoded.
  const std::optional<base::ByteBuffer> jpeg = ciContext_->jpegRepresentation(*pixels, *colorSpace_, jpegQuality_);
  if (!jpeg) {
    framesDropped_.fetch_add(1);
  } else if (writer_.writePacket(static_cast<std::uint8_t>(PacketKind::video), jpeg->bytes(), stamp)) {
    framesSent_.fetch_add(1);
  } else if (onStop_) {
    onStop_();
  }
  // After every encode, whatever became of it: the flag is never left set
  // once this callback returns.
  endEncoding();
}

void CaptureOutput::handleAudio(const platform::SampleBuffer& buffer) {
  bool written = false;
  {
    // The payload buffer is held until its packet is written; the lock is
    // let go before onStop, which may hand this output more audio.
    const std::lock_guard lock(audioLock_);
    if (!extractInterleavedStereoFloat32(buffer, audioPayload_)) return;
    // Audio blocks follow one another, so their times never go back. The
    // backends' estimates may: a new timing snapshot of the audio server can
    // place a block a little before the end of a short one just sent, and a
    // block timed at its arrival (before the first snapshot) lies after those
    // timed as played.
    std::optional<std::uint64_t> stamp = stampOf(buffer);
    if (stamp) {
      stamp = std::max(*stamp, lastAudioStamp_);
      lastAudioStamp_ = *stamp;
    }
    written = writer_.writePacket(static_cast<std::uint8_t>(PacketKind::audio), audioPayload_, stamp);
  }
  if (written) {
    audioBlocksSent_.fetch_add(1);
  } else if (onStop_) {
    onStop_();
  }
}

OutputCounts CaptureOutput::counts() const {
  return {framesSent_.load(), framesDropped_.load(), audioBlocksSent_.load()};
}

void CaptureOutput::writeStatistics(std::span<const std::uint8_t> payload) {
  const std::optional<std::uint64_t> stamp =
      timestamps_ ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(base::monotonicMicros())) : std::nullopt;
  if (!writer_.writePacket(static_cast<std::uint8_t>(PacketKind::statistics), payload, stamp) && onStop_) onStop_();
}

bool CaptureOutput::beginEncoding() {
  std::lock_guard lock(encLock_);
  if (encoding_) return false;
  encoding_ = true;
  return true;
}

void CaptureOutput::endEncoding() {
  std::lock_guard lock(encLock_);
  encoding_ = false;
}

}  // namespace vesk::stream
