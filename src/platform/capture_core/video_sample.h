#pragma once

// The seam's sample buffer has one shape for video and audio (the contract's
// vocabulary). A video frame of a Linux backend has no format description
// and no audio: this base answers for that half once, so a frame type
// implements only what it has.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/media_codecs.h"

namespace vesk::platform::capture_core {

class VideoSampleBuffer : public SampleBuffer {
 public:
  // What a frame has: its attachments (the frame status), its pixels, and
  // when it was grabbed.
  const AttachmentsArray* sampleAttachmentsArray() const override = 0;
  const PixelBuffer* imageBuffer() const override = 0;
  std::optional<std::int64_t> presentationTimeMicros() const override = 0;

  bool isValid() const override { return true; }

  // One sample, without a format description or audio.
  const FormatDescription* formatDescription() const final { return nullptr; }
  std::int64_t numSamples() const final { return 1; }
  std::int64_t audioBufferListSizeNeeded() const final { return 0; }
  std::int32_t fillAudioBufferList(std::byte*, std::size_t, std::uint32_t, RetainedBlock*) const final {
    return -1;  // there is no list to fill
  }
};

}  // namespace vesk::platform::capture_core
