#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vesk::packet_reader {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The dimensions in a JPEG image's frame header (SOF0 baseline, SOF2
// progressive, or any other SOFn), found by walking the marker segments from
// the start-of-image marker. None when the bytes are not a JPEG image, end
// before a frame header, reach the scan first, or declare a zero side.
// Reads nothing outside `jpeg`.
std::optional<ImageSize> jpegSize(std::span<const std::uint8_t> jpeg);

}  // namespace vesk::packet_reader
