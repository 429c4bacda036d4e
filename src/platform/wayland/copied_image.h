#pragma once

// What a screen copy holds once it is ready, and the two steps from it to a
// frame: the part of it that shows a box of the output, and its pixels
// scaled (or copied) into a frame. A compositor may store the rows bottom to
// top (the screen copy's y_invert flag); these steps are the one place where
// that is undone, so that a frame's rows always run top to bottom.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/media_codecs.h"

namespace vesk::platform::capture_core {
class ScaleHelper;
}  // namespace vesk::platform::capture_core

namespace vesk::platform::wayland {

// A box in an output's logical coordinates (origin at the output's top-left).
struct Box {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Box&) const = default;
};

// 32-bit BGRX/BGRA pixels as the compositor left them.
struct CopiedImage {
  PixelView pixels;       // `data` is the first row in memory
  bool bottomUp = false;  // the first row in memory is the bottom one on screen
  bool opaque = true;     // the fourth byte is padding (XRGB8888), not alpha
};

// The part of `image`, a copy of a whole output of pointW x pointH logical
// pixels, that shows `box` (clipped to the output), as an image of its own.
// None when nothing of the box is left.
std::optional<CopiedImage> cropToBox(const CopiedImage& image, std::int32_t pointW, std::int32_t pointH,
                                     const Box& box);

// Writes `image` into dst at dstWidth x dstHeight, rows top to bottom, in one
// pass (padding bytes made opaque on the way), a scale shared with the
// helper's thread when there is one and it splits frames of that size.
// False when the sizes are refused.
bool drawInto(const CopiedImage& image, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int dstHeight,
              capture_core::ScaleHelper* helper = nullptr);

}  // namespace vesk::platform::wayland
