#pragma once

// JPEG compression of BGRX pixels through libjpeg's raw-data interface: the
// frame is converted to full-range YCbCr 4:2:0 (libyuv's J420) sixteen rows
// at a time into a few small buffers that are reused, so the encoder never
// holds planes of the whole frame. The file is what TurboJPEG writes for the
// same quality at 4:2:0 with the fast DCT (JFIF, the same tables and
// markers); only the colour conversion and downsampling are libyuv's.

#include <cstddef>
#include <memory>

#include "platform/media_codecs.h"

namespace vesk::platform::jpeg {

class BandCompressor {
 public:
  // A compressor, or null when libjpeg cannot make one.
  static std::unique_ptr<BandCompressor> create();

  BandCompressor(const BandCompressor&) = delete;
  BandCompressor& operator=(const BandCompressor&) = delete;
  ~BandCompressor();

  // Writes one JPEG file of `pixels` (quality 1..100) into out[0, capacity)
  // and returns its size, or 0 when the view is malformed, the quality is out
  // of range, libjpeg fails (sides past its limit, say) or the file does not
  // fit. The compressor stays usable after a failure.
  std::size_t compress(const PixelView& pixels, int quality, unsigned char* out, std::size_t capacity);

  struct State;

 private:
  explicit BandCompressor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vesk::platform::jpeg
