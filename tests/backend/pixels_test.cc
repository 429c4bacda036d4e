// The one-pass pixel steps against the two-pass form they stand for: the
// libyuv scale (or copy) of the whole frame, then every fourth byte set.
// Sources carry padding at the end of their rows and undefined alpha, as a
// grab leaves them; frames get padded rows too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/linux_capture/pixels.h"

namespace vesk::platform::linux_capture {
namespace {

TEST(CapturePixels, OnePassEqualsScaleThenOpaque) {
  struct Case {
    int srcW, srcH, w, h;
  };
  const Case cases[] = {
      {2560, 1440, 1280, 720},   // the 2:1 box, whole vectors
      {14, 10, 7, 5},            // 2:1 with a row shorter than a vector
      {2002, 1402, 1001, 701},   // 2:1 with a vector and a tail
      {34, 6, 17, 3},            // 2:1, two vectors and one pixel
      {2560, 1440, 1920, 1080},  // other ratios go through libyuv in bands
      {1366, 768, 1280, 720},   {300, 200, 640, 426}, {7, 5, 3, 2}, {640, 400, 640, 400}, {2561, 1441, 1280, 720},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.w << "x" << c.h);
    const std::size_t srcStride = static_cast<std::size_t>(c.srcW) * 4 + 64;
    std::vector<std::uint8_t> src(srcStride * static_cast<std::size_t>(c.srcH));
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    const PixelView view{src.data(), c.srcW, c.srcH, srcStride};
    const std::size_t stride = static_cast<std::size_t>(c.w) * 4 + 32;
    const std::size_t size = stride * static_cast<std::size_t>(c.h);

    std::vector<std::uint8_t> expected(size, 0x5a);
    ASSERT_TRUE(scaleInto(view, expected.data(), stride, c.w, c.h));
    makeOpaque(expected.data(), stride, c.w, c.h);
    std::vector<std::uint8_t> got(size, 0x5a);
    ASSERT_TRUE(scaleIntoOpaque(view, got.data(), stride, c.w, c.h, true));

    std::size_t differing = 0;
    for (std::size_t i = 0; i < size; ++i) differing += got[i] != expected[i];
    EXPECT_EQ(differing, 0U);
    // The padding after each row is left as it was.
    EXPECT_EQ(got[stride - 1], 0x5a);
  }
}

// A frame made band by band, each band scaled from a buffer that holds only
// the source rows sourceRowsOf names (between rows of other bytes, so that a
// read outside them shows), equals the frame scaled from the whole source;
// so does the frame whose scale is shared with a helper thread, in chunks of
// rows the two threads claim in turn (the source's rows stored either way).
TEST(CapturePixels, BandByBandEqualsTheWholeScale) {
  struct Case {
    int srcW, srcH, w, h;
  };
  const Case cases[] = {
      {3840, 2160, 2560, 1440}, {3840, 2160, 1920, 1080},
      {3840, 2160, 1280, 720},  {2560, 1440, 1280, 720},
      {2560, 1440, 1920, 1080}, {2002, 1402, 1001, 701},
      {1366, 768, 1280, 720},   {300, 200, 640, 426},
      {640, 400, 640, 400},     {7, 5, 3, 2},
      {3024, 1964, 2216, 1440}, {2001, 1400, 1028, 720},
  };
  ScaleHelper helper(0);  // splits every frame of two rows or more
  std::mt19937 rng(5);
  auto fill = [&](std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      const std::uint32_t r = rng();
      std::memcpy(&bytes[i], &r, 4);
    }
  };
  for (const Case& c : cases) {
    const std::size_t srcStride = static_cast<std::size_t>(c.srcW) * 4 + 64;
    std::vector<std::uint8_t> src(srcStride * static_cast<std::size_t>(c.srcH));
    fill(src);
    for (const bool opaque : {true, false}) {
      for (const int bandRows : {3, 64}) {
        SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.w << "x" << c.h << ", bands of "
                                        << bandRows << (opaque ? ", opaque" : ""));
        const std::size_t stride = static_cast<std::size_t>(c.w) * 4 + 32;
        const std::size_t size = stride * static_cast<std::size_t>(c.h);
        std::vector<std::uint8_t> expected(size, 0x5a);
        ASSERT_TRUE(
            scaleIntoOpaque({src.data(), c.srcW, c.srcH, srcStride}, expected.data(), stride, c.w, c.h, opaque));

        std::vector<std::uint8_t> got(size, 0x5a);
        constexpr int kGuard = 4;
        for (int y = 0; y < c.h; y += bandRows) {
          const int rows = std::min(bandRows, c.h - y);
          const RowSpan span = sourceRowsOf(c.srcH, c.h, y, rows);
          ASSERT_GE(span.first, 0);
          ASSERT_LE(span.first + span.count, c.srcH);
          std::vector<std::uint8_t> band(srcStride * static_cast<std::size_t>(span.count + 2 * kGuard));
          fill(band);
          std::memcpy(band.data() + kGuard * srcStride, src.data() + static_cast<std::size_t>(span.first) * srcStride,
                      srcStride * static_cast<std::size_t>(span.count));
          ASSERT_TRUE(scaleBandIntoOpaque({band.data() + kGuard * srcStride, c.srcW, span.count, srcStride}, span,
                                          c.srcH, got.data(), stride, c.w, c.h, y, rows, opaque));
        }
        std::size_t differing = 0;
        for (std::size_t i = 0; i < size; ++i) differing += got[i] != expected[i];
        EXPECT_EQ(differing, 0U);
      }
      SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.w << "x" << c.h << ", split"
                                      << (opaque ? ", opaque" : ""));
      const std::size_t stride = static_cast<std::size_t>(c.w) * 4 + 32;
      const std::size_t size = stride * static_cast<std::size_t>(c.h);
      for (const bool bottomUp : {false, true}) {
        std::vector<std::uint8_t> expected(size, 0x5a);
        ASSERT_TRUE(scaleIntoOpaque({src.data(), c.srcW, c.srcH, srcStride}, expected.data(), stride, c.w, c.h, opaque,
                                    bottomUp));
        std::vector<std::uint8_t> got(size, 0x5a);
        ASSERT_TRUE(scaleIntoOpaque({src.data(), c.srcW, c.srcH, srcStride}, got.data(), stride, c.w, c.h, opaque,
                                    bottomUp, &helper));
        std::size_t differing = 0;
        for (std::size_t i = 0; i < size; ++i) differing += got[i] != expected[i];
        EXPECT_EQ(differing, 0U) << (bottomUp ? "bottom-up" : "top-down");
      }
    }
  }
}

// A large frame's scale is shared: the helper's thread scales part of it
// (the caller takes what the thread has not got to, so one frame may be all
// the caller's; over a few frames the thread takes part). Frames below the
// helper's size, and copies, stay with the caller.
TEST(CapturePixels, AHelperScalesPartOfLargeFramesOnly) {
  const int srcW = 3840, srcH = 2160, w = 2560, h = 1440;
  std::vector<std::uint8_t> src(static_cast<std::size_t>(srcW) * 4 * srcH);
  std::mt19937 rng(3);
  for (auto& b : src) b = static_cast<std::uint8_t>(rng());
  const PixelView view{src.data(), srcW, srcH, static_cast<std::size_t>(srcW) * 4};
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * 4 * h);

  ScaleHelper helper;
  EXPECT_TRUE(helper.splits(w, h));
  EXPECT_FALSE(helper.splits(960, 540));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(scaleIntoOpaque(view, frame.data(), static_cast<std::size_t>(960) * 4, 960, 540, true, false, &helper));
    ASSERT_TRUE(scaleIntoOpaque({src.data(), w, h, static_cast<std::size_t>(srcW) * 4}, frame.data(),
                                static_cast<std::size_t>(w) * 4, w, h, true, false, &helper));
  }
  EXPECT_EQ(helper.rowsByHelper(), 0) << "a small frame or a copy was shared";

  for (int i = 0; i < 100 && helper.rowsByHelper() == 0; ++i) {
    ASSERT_TRUE(scaleIntoOpaque(view, frame.data(), static_cast<std::size_t>(w) * 4, w, h, true, false, &helper));
  }
  EXPECT_GT(helper.rowsByHelper(), 0) << "the helper's thread never scaled a row";
}

}  // namespace
}  // namespace vesk::platform::linux_capture
