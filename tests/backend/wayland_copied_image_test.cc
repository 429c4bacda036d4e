// A screen copy whose rows the compositor stored bottom to top (y_invert)
// gives the same frames as one stored top to bottom: through the plain copy,
// the scales (the one-pass halving, libyuv's box filter in bands, the
// alpha-keeping path) and the crop to a window's box, also on an output of
// scale 2 and with a box that reaches past the output. The synthetic screen
// is made of cells of one colour each, distinct in every row and column of
// cells, so that a scale by the cell size has exact expected bytes and a
// flip dropped, applied twice or a box taken from the wrong end shows; so
// does any of it in a scale shared with a stream's helper thread.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_core/pixels.h"
#include "platform/wayland/copied_image.h"

namespace vesk::platform::wayland {
namespace {

constexpr std::uint8_t kPadding = 0x11;  // the fourth byte of an XRGB copy

// The colour shown at buffer pixel (x, y) of a screen of `cell`-sized cells.
std::array<std::uint8_t, 4> shown(int x, int y, int cell, bool opaque) {
  const int cx = x / cell;
  const int cy = y / cell;
  return {static_cast<std::uint8_t>(3 + 5 * cx), static_cast<std::uint8_t>(7 + 11 * cy),
          static_cast<std::uint8_t>(cx * cy * 13 + 40), opaque ? kPadding : static_cast<std::uint8_t>(0x80 + 9 * cy)};
}

// A copy of that screen, w x h buffer pixels, with rows padded as an shm
// buffer may have them, stored top-down or bottom-up.
struct StoredCopy {
  std::vector<std::uint8_t> bytes;
  CopiedImage image;

  StoredCopy(int w, int h, int cell, bool bottomUp, bool opaque) {
    const std::size_t stride = std::size_t{4} * w + 16;
    bytes.assign(stride * h, 0xee);
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = bytes.data() + stride * (bottomUp ? h - 1 - y : y);
      for (int x = 0; x < w; ++x) {
        const auto c = shown(x, y, cell, opaque);
        for (int i = 0; i < 4; ++i) row[4 * x + i] = c[i];
      }
    }
    image = CopiedImage{PixelView{bytes.data(), w, h, stride}, bottomUp, opaque};
  }
};

// The frame of `image` at w x h, as the capture makes it: cropped to `box`
// when there is one, then drawn.
std::optional<std::vector<std::uint8_t>> frameOf(const CopiedImage& image, int pointW, int pointH,
                                                 const std::optional<Box>& box, int w, int h,
                                                 capture_core::ScaleHelper* helper) {
  CopiedImage source = image;
  if (box) {
    const auto cropped = cropToBox(image, pointW, pointH, *box);
    if (!cropped) return std::nullopt;
    source = *cropped;
  }
  std::vector<std::uint8_t> frame(std::size_t{4} * w * h, 0x5a);
  if (!drawInto(source, frame.data(), std::size_t{4} * w, w, h, helper)) return std::nullopt;
  return frame;
}

TEST(WaylandCopiedImage, RowsStoredBottomUpGiveTheFramesOfTheScreenAsShown) {
  struct Case {
    const char* what;
    int bufW, bufH;      // the copy, in buffer pixels
    int pointW, pointH;  // the output, in logical pixels
    int cell;            // buffer pixels per cell side
    std::optional<Box> box;
    int regionX, regionY;  // where the captured part starts, in buffer pixels
    int step;              // buffer pixels per frame pixel (a whole number of cells or one)
    int w, h;              // the frame
    bool opaque;
  };
  const Case cases[] = {
      {"copy", 48, 36, 48, 36, 1, std::nullopt, 0, 0, 1, 48, 36, true},
      {"copy keeping alpha", 48, 36, 48, 36, 1, std::nullopt, 0, 0, 1, 48, 36, false},
      {"halved in one pass", 48, 36, 48, 36, 2, std::nullopt, 0, 0, 2, 24, 18, true},
      {"a third, in bands", 48, 36, 48, 36, 3, std::nullopt, 0, 0, 3, 16, 12, true},
      {"a third keeping alpha", 48, 36, 48, 36, 3, std::nullopt, 0, 0, 3, 16, 12, false},
      {"window box", 48, 36, 48, 36, 1, Box{6, 3, 20, 12}, 6, 3, 1, 20, 12, true},
      {"window box halved", 48, 36, 48, 36, 2, Box{6, 4, 24, 12}, 6, 4, 2, 12, 6, true},
      {"window box on a scale-2 output", 96, 72, 48, 36, 2, Box{6, 3, 20, 12}, 12, 6, 2, 20, 12, true},
      {"window box past the bottom right", 48, 36, 48, 36, 1, Box{40, 30, 20, 20}, 40, 30, 1, 8, 6, true},
      {"window box past the top left", 48, 36, 48, 36, 1, Box{-5, -4, 15, 10}, 0, 0, 1, 10, 6, false},
  };
  // A stream's helper that takes part in scales of any size, as it does in
  // those of 1280x720 and more: the scale goes in chunks of rows, whichever
  // thread takes them.
  capture_core::ScaleHelper helper(1);
  for (const Case& c : cases) {
    for (const bool bottomUp : {false, true}) {
      for (capture_core::ScaleHelper* shared : {static_cast<capture_core::ScaleHelper*>(nullptr), &helper}) {
        SCOPED_TRACE(testing::Message() << c.what << (bottomUp ? ", stored bottom-up" : ", stored top-down")
                                        << (shared != nullptr ? ", shared with the helper" : ""));
        const StoredCopy copy(c.bufW, c.bufH, c.cell, bottomUp, c.opaque);
        const auto frame = frameOf(copy.image, c.pointW, c.pointH, c.box, c.w, c.h, shared);
        ASSERT_TRUE(frame.has_value());
        int wrong = 0;
        std::string first;
        for (int y = 0; y < c.h; ++y) {
          for (int x = 0; x < c.w; ++x) {
            const auto want = shown(c.regionX + x * c.step, c.regionY + y * c.step, c.cell, c.opaque);
            const std::uint8_t* got = frame->data() + 4 * (std::size_t{1} * y * c.w + x);
            for (int i = 0; i < 4; ++i) {
              const std::uint8_t expected = i == 3 && c.opaque ? 0xff : want[i];
              if (got[i] != expected && wrong++ == 0) {
                first = testing::PrintToString(std::array<int, 4>{x, y, i, got[i]});
              }
            }
          }
        }
        EXPECT_EQ(wrong, 0) << "first wrong (x, y, byte, value): " << first;
      }
    }
  }
}

}  // namespace
}  // namespace vesk::platform::wayland
