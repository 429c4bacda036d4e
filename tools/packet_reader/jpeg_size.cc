#include "packet_reader/jpeg_size.h"

#include <cstddef>

namespace vesk::packet_reader {

namespace {

// Markers that stand alone, without a length: TEM, RST0..RST7.
bool standalone(std::uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

// SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC), which share the range.
bool frameHeader(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

std::optional<ImageSize> jpegSize(std::span<const std::uint8_t> jpeg) {
  const std::size_t n = jpeg.size();
  if (n < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  std::size_t pos = 2;
  while (pos < n) {
    if (jpeg[pos] != 0xFF) return std::nullopt;  // garbage where a marker belongs
    while (pos < n && jpeg[pos] == 0xFF) ++pos;  // fill bytes
    if (pos == n) return std::nullopt;
    const std::uint8_t marker = jpeg[pos++];
    if (standalone(marker)) continue;
    // A second SOI, the end of the image or the scan: no frame header came first.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00) return std::nullopt;
    if (n - pos < 2) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(jpeg[pos]) << 8 | jpeg[pos + 1];
    if (length < 2 || length > n - pos) return std::nullopt;
    if (frameHeader(marker)) {
      // Length, precision, height, width.
      if (length < 7) return std::nullopt;
      const ImageSize size{static_cast<std::uint32_t>(jpeg[pos + 5]) << 8 | jpeg[pos + 6],
                           static_cast<std::uint32_t>(jpeg[pos + 3]) << 8 | jpeg[pos + 4]};
      if (size.width == 0 || size.height == 0) return std::nullopt;
      return size;
    }
    pos += length;
  }
  return std::nullopt;
}

}  // namespace vesk::packet_reader
