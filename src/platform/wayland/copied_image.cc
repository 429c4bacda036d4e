#include "platform/wayland/copied_image.h"

#include <algorithm>
#include <cmath>

#include "platform/capture_core/pixels.h"

namespace vesk::platform::wayland {

std::optional<CopiedImage> cropToBox(const CopiedImage& image, std::int32_t pointW, std::int32_t pointH,
                                     const Box& box) {
  const PixelView& all = image.pixels;
  if (all.data == nullptr || pointW <= 0 || pointH <= 0) return std::nullopt;
  const double sx = static_cast<double>(all.width) / pointW;
  const double sy = static_cast<double>(all.height) / pointH;
  const int x0 = std::clamp(static_cast<int>(std::lround(box.x * sx)), 0, all.width);
  const int y0 = std::clamp(static_cast<int>(std::lround(box.y * sy)), 0, all.height);
  const int x1 = std::clamp(static_cast<int>(std::lround((box.x + box.width) * sx)), 0, all.width);
  const int y1 = std::clamp(static_cast<int>(std::lround((box.y + box.height) * sy)), 0, all.height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  // Stored bottom-up, the box's rows start in memory with its bottom one.
  const int firstRow = image.bottomUp ? all.height - y1 : y0;
  const std::uint8_t* start = all.data + static_cast<std::size_t>(firstRow) * all.bytesPerRow + std::size_t{4} * x0;
  return CopiedImage{PixelView{start, x1 - x0, y1 - y0, all.bytesPerRow}, image.bottomUp, image.opaque};
}

bool drawInto(const CopiedImage& image, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int dstHeight,
              capture_core::ScaleHelper* helper) {
  return capture_core::scaleIntoOpaque(image.pixels, dst, dstBytesPerRow, dstWidth, dstHeight, image.opaque,
                                       image.bottomUp, helper);
}

}  // namespace vesk::platform::wayland
