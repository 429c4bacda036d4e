#pragma once

// JPEG encoding of video frames and still images with libjpeg-turbo: BGRX
// input, 4:2:0 chroma, fast DCT. Still images and small frames go through the
// TurboJPEG API; video frames from 1280x720 on through the band compressor
// (band_compressor.h), which costs less CPU a frame there for a file within a
// few hundredths of a dB of TurboJPEG's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "platform/media_codecs.h"

namespace vesk::platform::jpeg {

// The TurboJPEG quality (1..100) for a lossy compression quality in 0..1:
// round(q × 100), clamped. None for NaN.
std::optional<int> turboJpegQuality(double lossyCompressionQuality);

// Compresses BGRX pixels into JPEG files. Holds one compressor and a few
// output buffers that are handed out with the bytes and come back when their
// last holder releases them, so steady-state encoding allocates no image
// memory. Move-only; one thread at a time (released bytes may come back from
// any thread).
class JpegEncoder {
 public:
  // No image is large enough for the band compressor.
  static constexpr std::int64_t kNoBands = -1;

  // An encoder, or none when it cannot make a compressor. Images of
  // `bandsFrom` pixels and more go through a band compressor, the others
  // through TurboJPEG's, which such an encoder makes with the first image that
  // needs it (and for all images if libjpeg cannot make a band compressor).
  static std::optional<JpegEncoder> create(std::int64_t bandsFrom = kNoBands);

  JpegEncoder(JpegEncoder&&) noexcept;
  JpegEncoder& operator=(JpegEncoder&&) noexcept;
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder();

  // One complete JPEG file of the pixels at their own size, or none when the
  // view is empty or malformed (null data, a side of 0 or less, rows shorter
  // than width × 4 bytes), the quality is NaN, or compression fails. The
  // bytes stay valid while the returned buffer (or a copy of it) lives, also
  // after the encoder is gone.
  std::optional<base::ByteBuffer> encode(const PixelView& pixels, double lossyCompressionQuality);

 private:
  struct State;
  explicit JpegEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The media codecs of the Linux backend. Stateless itself: every context and
// destination owns its own encoder, so they can be used on different threads.
class TurboJpegCodecs : public MediaCodecs {
 public:
  // A context that reuses its compressors and output buffers for every
  // frame, frames of 1280x720 and more through the band compressor. The
  // options do not matter here (encoding is always in software).
  // Never null: if no compressor can be made now, the context retries on each
  // frame and yields none until it succeeds.
  std::unique_ptr<ImageContext> makeImageContext(const ImageContextOptions& options) override;

  // The one colour space here (device RGB, taken as sRGB).
  std::shared_ptr<const ColorSpace> makeDeviceRGBColorSpace() override;

  // A destination for exactly one JPEG image (kJpegTypeIdentifier, count 1)
  // appended to `data` on finalize; null for any other type or count.
  std::unique_ptr<ImageDestination> makeImageDestination(std::vector<std::uint8_t>& data,
                                                         std::string_view typeIdentifier, std::size_t count) override;
};

}  // namespace vesk::platform::jpeg
