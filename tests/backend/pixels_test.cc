// The one-pass pixel steps against the two-pass form they stand for: the
// libyuv scale (or copy) of the whole frame, then every fourth byte set.
// Sources carry padding at the end of their rows and undefined alpha, as a
// grab leaves them; frames get padded rows too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/capture_core/pixels.h"

namespace vesk::platform::capture_core {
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

// The 3:2 scale's own loop against libyuv's scale of the whole frame (then
// made opaque where it is): each row loop the CPU runs, and the three ways
// the pixel path scales (at once, shared with a helper thread, band by band),
// opaque and not, for both row orders. The sizes: widths whose last pixels
// fall past the vector steps (frames 2, 6, 10, 14, 18 wide: none of a
// loop's 4 or 8 pixels, part of them), odd source widths and heights, the
// smallest frame and the widest source. Next to them, sizes at the edge of
// 3:2 (one axis only, one pixel off, a source libyuv refuses) must come out
// as libyuv's scale too.
TEST(CapturePixels, TheThreeToTwoScaleHasLibyuvsBytes) {
  struct Case {
    int srcW, srcH, w, h;
    bool threeToTwo;
  };
  const Case cases[] = {
      {3840, 2160, 2560, 1440, true},
      {1920, 1080, 1280, 720, true},
      {3, 3, 2, 2, true},
      {9, 6, 6, 4, true},
      {15, 21, 10, 14, true},
      {21, 9, 14, 6, true},
      {27, 3, 18, 2, true},
      {3843, 123, 2562, 82, true},
      {2883, 117, 1922, 78, true},
      {32766, 6, 21844, 4, true},
      // Where the loop must not apply, libyuv's bytes: 3:2 in one axis
      // only, one pixel off in each dimension.
      {384, 216, 256, 216, false},
      {384, 216, 384, 144, false},
      {384, 216, 256, 143, false},
      {385, 216, 256, 144, false},
      {384, 217, 256, 144, false},
      {4, 3, 2, 2, false},
      // Three source pixels for every two frame pixels but the last one: a
      // frame side of odd length is no 3:2 scale.
      {9, 6, 7, 4, false},
      {6, 9, 4, 7, false},
      {2562, 150, 1708, 100, true},
  };
  std::mt19937 rng(17);
  ScaleHelper helper(0);  // splits every frame of two rows or more
  for (const Case& c : cases) {
    EXPECT_EQ(scalesThreeToTwo(c.srcW, c.srcH, c.w, c.h), c.threeToTwo) << c.srcW << "x" << c.srcH;
    const std::size_t srcStride = static_cast<std::size_t>(c.srcW) * 4 + 36;
    std::vector<std::uint8_t> src(srcStride * static_cast<std::size_t>(c.srcH));
    for (std::size_t i = 0; i < src.size(); i += 4) {
      const std::uint32_t r = rng();
      std::memcpy(src.data() + i, &r, std::min<std::size_t>(4, src.size() - i));
    }
    const PixelView view{src.data(), c.srcW, c.srcH, srcStride};
    const std::size_t stride = static_cast<std::size_t>(c.w) * 4 + 20;
    const std::size_t size = stride * static_cast<std::size_t>(c.h);
    // Counted byte by byte only when they differ (the count is the message).
    auto differing = [&](const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& expected) {
      if (std::memcmp(got.data(), expected.data(), size) == 0) return std::size_t{0};
      std::size_t n = 0;
      for (std::size_t i = 0; i < size; ++i) n += got[i] != expected[i];
      return n;
    };
    for (const bool bottomUp : {false, true}) {
      for (const bool opaque : {true, false}) {
        SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.w << "x" << c.h
                                        << (opaque ? ", opaque" : "") << (bottomUp ? ", bottom-up" : ""));
        std::vector<std::uint8_t> expected(size, 0x5a);
        ASSERT_TRUE(scaleInto(view, expected.data(), stride, c.w, c.h, bottomUp));
        if (opaque) makeOpaque(expected.data(), stride, c.w, c.h);

        for (const RowLoop loop : {RowLoop::plain, RowLoop::ssse3, RowLoop::avx2}) {
          if (!c.threeToTwo || !cpuRuns(loop)) continue;
          std::vector<std::uint8_t> got(size, 0x5a);
          ASSERT_TRUE(scaleThreeToTwo(view, got.data(), stride, opaque, bottomUp, loop));
          EXPECT_EQ(differing(got, expected), 0U) << "loop " << static_cast<int>(loop);
        }
        for (ScaleHelper* with : {static_cast<ScaleHelper*>(nullptr), &helper}) {
          std::vector<std::uint8_t> got(size, 0x5a);
          ASSERT_TRUE(scaleIntoOpaque(view, got.data(), stride, c.w, c.h, opaque, bottomUp, with));
          EXPECT_EQ(differing(got, expected), 0U) << (with ? "split" : "at once");
        }
        if (bottomUp) continue;  // bands are grabbed top to bottom
        for (const int bandRows : {1, 5, 16}) {
          std::vector<std::uint8_t> got(size, 0x5a);
          for (int y = 0; y < c.h; y += bandRows) {
            const int rows = std::min(bandRows, c.h - y);
            const RowSpan span = sourceRowsOf(c.srcH, c.h, y, rows);
            // The band between rows of other bytes, so that a read outside
            // it shows.
            constexpr int kGuard = 2;
            std::vector<std::uint8_t> band(srcStride * static_cast<std::size_t>(span.count + 2 * kGuard));
            std::fill(band.begin(), band.end(), 0xa5);
            std::memcpy(band.data() + kGuard * srcStride, src.data() + static_cast<std::size_t>(span.first) * srcStride,
                        srcStride * static_cast<std::size_t>(span.count));
            ASSERT_TRUE(scaleBandIntoOpaque({band.data() + kGuard * srcStride, c.srcW, span.count, srcStride}, span,
                                            c.srcH, got.data(), stride, c.w, c.h, y, rows, opaque));
          }
          EXPECT_EQ(differing(got, expected), 0U) << "bands of " << bandRows;
        }
      }
    }
  }
  // Past libyuv's widest source the loop refuses (and libyuv's scale does).
  const int wide = 32769, w = 21846;
  std::vector<std::uint8_t> src(static_cast<std::size_t>(wide) * 4 * 3, 7);
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * 4 * 2);
  const PixelView view{src.data(), wide, 3, static_cast<std::size_t>(wide) * 4};
  EXPECT_FALSE(scalesThreeToTwo(wide, 3, w, 2));
  EXPECT_FALSE(scaleThreeToTwo(view, frame.data(), static_cast<std::size_t>(w) * 4, true, false, RowLoop::plain));
  EXPECT_FALSE(scaleInto(view, frame.data(), static_cast<std::size_t>(w) * 4, w, 2));
}

// Sources that are not BGRA come out as opaque BGRA, each channel in its
// place, whatever the bits above the channels hold (X leaves them undefined
// at depth 30, where the converter would read them as alpha). Rows of both
// sides are padded; the padding of the frame's rows is left as it was.
TEST(CapturePixels, ConvertedSourcesAreOpaqueBgra) {
  struct Pixel {
    std::uint32_t source;  // little-endian, in the layout's own bits
    std::uint32_t bgra;    // as it reads from memory: blue, green, red, alpha
  };
  struct Case {
    const char* name;
    SourceLayout layout;
    std::size_t sourceBytes;
    std::vector<Pixel> pixels;
  };
  const std::vector<Case> cases{
      {"5:6:5",
       SourceLayout::rgb565,
       2,
       {{0xF800, 0xffff0000}, {0x07E0, 0xff00ff00}, {0x001F, 0xff0000ff}, {0x8410, 0xff848284}, {0, 0xff000000}}},
      {"10:10:10",
       SourceLayout::xrgb2101010,
       4,
       {{0x3FF00000, 0xffff0000},
        {0x400FFC00, 0xff00ff00},
        {0x800003FF, 0xff0000ff},
        {0xC0000000, 0xff000000},
        {0x200u << 20 | 0x100u << 10 | 0x3FFu, 0xff8040ff},
        {0x7FFFFFFF, 0xffffffff}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = static_cast<int>(c.pixels.size());
    const int height = 3;
    const std::size_t srcStride = c.sourceBytes * c.pixels.size() + 6;
    std::vector<std::uint8_t> src(srcStride * height, 0xee);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Each row starts one pixel further on, so that rows taken from the
        // wrong place show.
        const std::uint32_t v = c.pixels[static_cast<std::size_t>((x + y) % width)].source;
        std::memcpy(&src[static_cast<std::size_t>(y) * srcStride + static_cast<std::size_t>(x) * c.sourceBytes], &v,
                    c.sourceBytes);
      }
    }
    const std::size_t stride = static_cast<std::size_t>(width) * 4 + 8;
    std::vector<std::uint8_t> frame(stride * height, 0x5a);
    ASSERT_TRUE(convertToBgra(c.layout, src.data(), srcStride, frame.data(), stride, width, height));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint32_t got = 0;
        std::memcpy(&got, &frame[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4], 4);
        EXPECT_EQ(got, c.pixels[static_cast<std::size_t>((x + y) % width)].bgra)
            << std::hex << "pixel " << x << "," << y << ": " << got;
      }
      EXPECT_EQ(frame[static_cast<std::size_t>(y) * stride + stride - 1], 0x5a) << "row " << y << "'s padding";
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
}  // namespace vesk::platform::capture_core
