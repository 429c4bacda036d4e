#include <gtest/gtest.h>
#include <malloc.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/jpeg/band_compressor.h"
#include "platform/jpeg/turbojpeg_codecs.h"

namespace vesk::platform::jpeg {
namespace {

// BGRA pixels with `pad` extra bytes at the end of every row. The padding is
// filled with a loud pattern, so an encoder that reads rows at the wrong
// stride shows it in the colours.
class TestPixels final : public PixelBuffer, public Image {
 public:
  TestPixels(std::int32_t width, std::int32_t height, std::size_t pad = 0)
      : width_(width),
        height_(height),
        stride_(static_cast<std::size_t>(std::max(width, 0)) * 4 + pad),
        bytes_(stride_ * static_cast<std::size_t>(std::max(height, 0)), 0xA5) {}

  void set(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::uint8_t* p = &bytes_[static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 0x00;  // alpha must not matter
  }
  void fill(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) set(x, y, b, g, r);
  }

  PixelView pixels() const override { return {bytes_.empty() ? nullptr : bytes_.data(), width_, height_, stride_}; }

 private:
  std::int32_t width_, height_;
  std::size_t stride_;
  std::vector<std::uint8_t> bytes_;
};

// A view the test shapes by hand, for malformed input.
class ViewPixels final : public PixelBuffer, public Image {
 public:
  explicit ViewPixels(PixelView v) : v_(v) {}
  PixelView pixels() const override { return v_; }

 private:
  PixelView v_;
};

struct Decoded {
  int width = 0;
  int height = 0;
  int subsamp = -1;
  std::vector<std::uint8_t> bgrx;
  const std::uint8_t* at(int x, int y) const { return &bgrx[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

struct DecompressorDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};

std::optional<Decoded> decode(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<void, DecompressorDeleter> d(tjInitDecompress());
  if (!d) return std::nullopt;
  Decoded out;
  int colorspace = 0;
  if (tjDecompressHeader3(d.get(), data, size, &out.width, &out.height, &out.subsamp, &colorspace) != 0) {
    return std::nullopt;
  }
  out.bgrx.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  if (tjDecompress2(d.get(), data, size, out.bgrx.data(), out.width, 0, out.height, TJPF_BGRX, 0) != 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<Decoded> decode(const base::ByteBuffer& b) { return decode(b.data(), b.size()); }

// PSNR over the colour channels of the pixels at x0 and right of it, y0 and
// below it (all of them by default); 99 for equal pixels.
double psnr(const Decoded& a, const Decoded& b, int x0 = 0, int y0 = 0) {
  double se = 0;
  long n = 0;
  for (int y = y0; y < a.height; ++y) {
    for (int x = x0; x < a.width; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        const double d = a.at(x, y)[ch] - b.at(x, y)[ch];
        se += d * d;
        ++n;
      }
    }
  }
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// The JPEG's bytes up to its scan data: every marker segment through the
// start of scan (tables, frame header, scan header). Empty if malformed.
std::vector<std::uint8_t> headerOf(const std::vector<std::uint8_t>& j) {
  std::size_t at = 2;
  if (j.size() < 2 || j[0] != 0xFF || j[1] != 0xD8) return {};
  while (at + 4 <= j.size() && j[at] == 0xFF) {
    const std::uint8_t marker = j[at + 1];
    at += 2 + ((static_cast<std::size_t>(j[at + 2]) << 8) | j[at + 3]);
    if (marker == 0xDA)
      return at <= j.size() ? std::vector<std::uint8_t>(j.begin(), j.begin() + at) : std::vector<std::uint8_t>{};
  }
  return {};
}

std::optional<base::ByteBuffer> encodeFrame(const PixelBuffer& p, double q) {
  TurboJpegCodecs codecs;
  auto context = codecs.makeImageContext({});
  auto colorSpace = codecs.makeDeviceRGBColorSpace();
  return context->jpegRepresentation(p, *colorSpace, q);
}

// The reference: TurboJPEG called directly with the settings the encoder is
// meant to use.
std::vector<std::uint8_t> referenceJpeg(const PixelView& v, int tjQuality) {
  std::unique_ptr<void, DecompressorDeleter> c(tjInitCompress());
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> bytes;
  if (c && tjCompress2(c.get(), v.data, v.width, static_cast<int>(v.bytesPerRow), v.height, TJPF_BGRX, &out, &size,
                       TJSAMP_420, tjQuality, TJFLAG_FASTDCT) == 0) {
    bytes.assign(out, out + size);
  }
  tjFree(out);
  return bytes;
}

// What the band compressor makes of the pixels, in a buffer of TurboJPEG's
// bound; empty when it fails.
std::vector<std::uint8_t> bandJpeg(BandCompressor& c, const PixelView& v, int quality, std::size_t capacity = 0) {
  std::vector<std::uint8_t> out(capacity != 0 ? capacity : tjBufSize(v.width, v.height, TJSAMP_420));
  out.resize(c.compress(v, quality, out.data(), out.size()));
  return out;
}
std::vector<std::uint8_t> bandJpeg(const PixelView& v, int quality) {
  auto c = BandCompressor::create();
  return c ? bandJpeg(*c, v, quality) : std::vector<std::uint8_t>{};
}

// The pixels of a view as a Decoded, to compare against.
Decoded pixelsOf(const PixelView& v) {
  Decoded d;
  d.width = v.width;
  d.height = v.height;
  d.bgrx.resize(static_cast<std::size_t>(v.width) * v.height * 4);
  for (int y = 0; y < v.height; ++y)
    std::memcpy(&d.bgrx[static_cast<std::size_t>(y) * v.width * 4],
                v.data + static_cast<std::size_t>(y) * v.bytesPerRow, static_cast<std::size_t>(v.width) * 4);
  return d;
}

// A triangle wave of `slope` levels per pixel: smooth at any size, so chroma
// subsampling costs little.
std::uint8_t ramp(int i, int slope) { return static_cast<std::uint8_t>(std::abs((i * slope) % 510 - 255)); }

// Red ramps across, blue down: a transposed or shifted image shows.
TestPixels gradient(int w, int h, std::size_t pad) {
  TestPixels p(w, h, pad);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.set(x, y, ramp(y, 3), 128, ramp(x, 4));
  return p;
}

// Content like a screen's, in the proportions a desktop has them: a photo
// (smooth colour with grain) on the left, text (dark marks on a light page)
// top right, flat panels with borders bottom right.
TestPixels desktop(int w, int h, std::size_t pad) {
  TestPixels p(w, h, pad);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> grain(-3, 3);
  auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (x < w / 2) {
        const int g = grain(rng);
        p.set(x, y, clamp(128 + 80 * std::cos((x + y) * 0.07) + g), clamp(128 + 90 * std::sin(y * 0.09 - x * 0.02) + g),
              clamp(128 + 100 * std::sin(x * 0.05 + y * 0.03) + g));
      } else if (y < h / 2) {
        const unsigned cell = static_cast<unsigned>(x / 6) * 73856093U ^ static_cast<unsigned>(y / 10) * 19349663U;
        const bool ink = x % 6 > 0 && y % 10 > 1 && y % 10 < 8 && ((cell >> ((x % 6) * 3 + y % 10)) & 1U) != 0;
        if (ink) {
          p.set(x, y, 40, 30, 30);
        } else {
          p.set(x, y, 240, 245, 245);
        }
      } else {
        const bool border = x % 40 < 2 || y % 24 < 2;
        if (border) {
          p.set(x, y, 100, 90, 90);
        } else {
          p.set(x, y, static_cast<std::uint8_t>(200 - (x / 40) * 9 % 60), 120,
                static_cast<std::uint8_t>(60 + (y / 24) * 13 % 90));
        }
      }
    }
  }
  return p;
}

TestPixels noise(int w, int h) {
  TestPixels p(w, h);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(0, 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.set(x, y, static_cast<std::uint8_t>(d(rng)), static_cast<std::uint8_t>(d(rng)),
            static_cast<std::uint8_t>(d(rng)));
  return p;
}

struct SizeCase {
  int width;
  int height;
  std::size_t pad;  // bytes past width × 4 in every row
};
const SizeCase kSizes[] = {{1, 1, 0},    {2, 2, 0},   {7, 5, 4},      {16, 16, 0},
                           {33, 17, 12}, {64, 36, 3}, {641, 359, 60}, {1280, 720, 0}};

TEST(JpegEncodeTest, SolidColoursSurviveAtEverySizeAndStride) {
  struct Colour {
    std::uint8_t b, g, r;
  };
  // Distinct channels, so a swapped channel order shows.
  const Colour colours[] = {{200, 40, 90}, {10, 220, 30}, {0, 0, 0}, {255, 255, 255}};
  for (const SizeCase& s : kSizes) {
    for (const Colour& c : colours) {
      SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " pad " << s.pad << " colour " << int(c.b)
                                        << "," << int(c.g) << "," << int(c.r));
      TestPixels p(s.width, s.height, s.pad);
      p.fill(c.b, c.g, c.r);
      auto jpeg = encodeFrame(p, 0.9);
      ASSERT_TRUE(jpeg);
      ASSERT_GE(jpeg->size(), 4u);
      EXPECT_EQ(jpeg->data()[0], 0xFF);
      EXPECT_EQ(jpeg->data()[1], 0xD8);
      EXPECT_EQ(jpeg->data()[jpeg->size() - 2], 0xFF);
      EXPECT_EQ(jpeg->data()[jpeg->size() - 1], 0xD9);
      auto d = decode(*jpeg);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->width, s.width);
      EXPECT_EQ(d->height, s.height);
      EXPECT_EQ(d->subsamp, TJSAMP_420);
      int worst = 0;
      for (int y = 0; y < d->height; ++y) {
        for (int x = 0; x < d->width; ++x) {
          const std::uint8_t* px = d->at(x, y);
          worst = std::max({worst, std::abs(px[0] - c.b), std::abs(px[1] - c.g), std::abs(px[2] - c.r)});
        }
      }
      EXPECT_LE(worst, 6);
    }
  }
}

TEST(JpegEncodeTest, GradientsSurviveAtEverySizeAndStride) {
  for (const SizeCase& s : kSizes) {
    SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " pad " << s.pad);
    TestPixels p = gradient(s.width, s.height, s.pad);
    auto jpeg = encodeFrame(p, 0.9);
    ASSERT_TRUE(jpeg);
    auto d = decode(*jpeg);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->width, s.width);
    ASSERT_EQ(d->height, s.height);
    double sumError = 0;
    const PixelView v = p.pixels();
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        const std::uint8_t* src =
            v.data + static_cast<std::size_t>(y) * v.bytesPerRow + static_cast<std::size_t>(x) * 4;
        const std::uint8_t* px = d->at(x, y);
        for (int ch = 0; ch < 3; ++ch) sumError += std::abs(px[ch] - src[ch]);
      }
    }
    EXPECT_LE(sumError / (3.0 * s.width * s.height), 6.0);
  }
}

TEST(JpegEncodeTest, QualityMapsToRoundedPercentClampedToOneThroughHundred) {
  struct Case {
    double q;
    int tj;
  };
  const Case cases[] = {{0.72, 72},  {0.62, 62}, {0.58, 58}, {0.724, 72}, {0.726, 73}, {1.0, 100}, {0.996, 100},
                        {0.994, 99}, {7.0, 100}, {0.004, 1}, {0.0, 1},    {-3.0, 1},   {0.3, 30}};
  for (const Case& c : cases) EXPECT_EQ(turboJpegQuality(c.q), c.tj) << c.q;
  EXPECT_EQ(turboJpegQuality(std::numeric_limits<double>::infinity()), 100);
  EXPECT_EQ(turboJpegQuality(-std::numeric_limits<double>::infinity()), 1);
  EXPECT_FALSE(turboJpegQuality(std::numeric_limits<double>::quiet_NaN()));

  // The bytes are exactly TurboJPEG's at the mapped quality with 4:2:0 and
  // the fast DCT, for a small frame and a still image alike.
  TestPixels p = gradient(96, 54, 8);
  TurboJpegCodecs codecs;
  for (const Case& c : {cases[0], cases[5], cases[9], cases[12]}) {
    auto jpeg = encodeFrame(p, c.q);
    ASSERT_TRUE(jpeg) << c.q;
    const std::vector<std::uint8_t> ours(jpeg->data(), jpeg->data() + jpeg->size());
    EXPECT_EQ(ours, referenceJpeg(p.pixels(), c.tj)) << c.q;
    std::vector<std::uint8_t> still;
    auto dest = codecs.makeImageDestination(still, kJpegTypeIdentifier, 1);
    ASSERT_TRUE(dest);
    dest->addImage(p, c.q);
    ASSERT_TRUE(dest->finalize()) << c.q;
    EXPECT_EQ(still, referenceJpeg(p.pixels(), c.tj)) << c.q;
  }
  EXPECT_FALSE(encodeFrame(p, std::numeric_limits<double>::quiet_NaN()));
}

TEST(JpegEncodeTest, HigherQualityGivesLargerFiles) {
  TestPixels p = noise(320, 180);
  std::size_t previous = 0;
  for (double q : {0.05, 0.3, 0.6, 0.9, 1.0}) {
    auto jpeg = encodeFrame(p, q);
    ASSERT_TRUE(jpeg) << q;
    EXPECT_GT(jpeg->size(), previous) << q;
    previous = jpeg->size();
  }
}

TEST(JpegEncodeTest, MalformedPixelsYieldNothing) {
  static const std::uint8_t bytes[64 * 4 * 4] = {};
  const PixelView cases[] = {
      {nullptr, 4, 4, 16},                                                           // no data
      {bytes, 0, 4, 16},                                                             // zero width
      {bytes, 4, 0, 16},                                                             // zero height
      {bytes, -4, 4, 16},                                                            // negative width
      {bytes, 4, -1, 16},                                                            // negative height
      {bytes, 4, 4, 15},                                                             // rows shorter than the width
      {bytes, 4, 4, static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1},  // stride TurboJPEG cannot take
  };
  TurboJpegCodecs codecs;
  auto context = codecs.makeImageContext({});
  auto colorSpace = codecs.makeDeviceRGBColorSpace();
  for (const PixelView& v : cases) {
    SCOPED_TRACE(::testing::Message() << "w " << v.width << " h " << v.height << " stride " << v.bytesPerRow << " data "
                                      << (v.data != nullptr));
    ViewPixels p(v);
    EXPECT_FALSE(context->jpegRepresentation(p, *colorSpace, 0.72));

    std::vector<std::uint8_t> data{1, 2, 3};
    auto dest = codecs.makeImageDestination(data, kJpegTypeIdentifier, 1);
    ASSERT_TRUE(dest);
    dest->addImage(p, 0.6);
    EXPECT_FALSE(dest->finalize());
    EXPECT_EQ(data, (std::vector<std::uint8_t>{1, 2, 3}));
  }
  // The context is still good after failures.
  TestPixels good(8, 8);
  EXPECT_TRUE(context->jpegRepresentation(good, *colorSpace, 0.72));
}

TEST(JpegEncodeTest, HandedOutBytesStayIntactAndTheirBufferIsReused) {
  TurboJpegCodecs codecs;
  auto context = codecs.makeImageContext({});
  auto colorSpace = codecs.makeDeviceRGBColorSpace();
  TestPixels red(64, 48), blue(64, 48);
  red.fill(0, 0, 255);
  blue.fill(255, 0, 0);

  auto first = context->jpegRepresentation(red, *colorSpace, 0.72);
  ASSERT_TRUE(first);
  const std::vector<std::uint8_t> firstCopy(first->data(), first->data() + first->size());
  // While the first is held, the next frame must go elsewhere.
  auto second = context->jpegRepresentation(blue, *colorSpace, 0.72);
  ASSERT_TRUE(second);
  EXPECT_NE(first->data(), second->data());
  EXPECT_EQ(std::vector<std::uint8_t>(first->data(), first->data() + first->size()), firstCopy);

  // Once released, a buffer serves a later frame. The blocker takes the
  // memory a freed buffer would have left, so only a kept buffer can come
  // back at the same address.
  const std::uint8_t* firstStorage = first->data();
  first.reset();
  unsigned char* blocker = tjAlloc(static_cast<int>(tjBufSize(64, 48, TJSAMP_420)));
  auto third = context->jpegRepresentation(red, *colorSpace, 0.72);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->data(), firstStorage);
  EXPECT_EQ(std::vector<std::uint8_t>(third->data(), third->data() + third->size()), firstCopy);
  tjFree(blocker);

  // Bytes outlive the context that made them.
  context.reset();
  auto d = decode(*second);
  ASSERT_TRUE(d);
  EXPECT_GE(d->at(10, 10)[0], 245);
  EXPECT_LE(d->at(10, 10)[2], 10);
}

// Bytes of this thread's heap in use (the main arena and the pages mapped
// on their own, where large blocks go).
std::size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// However many frames were held at once, only a few buffers wait for the
// next frames once they come back (four: the frames a capture output holds
// at once and the one being encoded); the others are freed, so that a burst
// of held frames does not keep its memory for the rest of the stream.
TEST(JpegEncodeTest, ThePoolKeepsOnlyAFewOfTheBuffersThatComeBack) {
  {
    // Under a sanitizer the C library's figures do not follow the heap.
    const std::size_t unused = heapInUse();
    unsigned char* probe = tjAlloc(1 << 20);
    const bool counted = heapInUse() >= unused + (1 << 20);
    tjFree(probe);
    if (!counted) GTEST_SKIP() << "mallinfo2 does not count this process's allocations";
  }
  auto encoder = JpegEncoder::create();
  ASSERT_TRUE(encoder);
  const TestPixels pixels = noise(512, 256);
  const std::size_t bound = tjBufSize(512, 256, TJSAMP_420);
  constexpr std::size_t kHeld = 12, kPooled = 4;
  std::vector<base::ByteBuffer> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    auto jpeg = encoder->encode(pixels.pixels(), 0.8);
    ASSERT_TRUE(jpeg);
    held.push_back(std::move(*jpeg));
  }
  const std::size_t before = heapInUse();
  held.clear();
  const std::size_t after = heapInUse();
  ASSERT_LE(after, before);
  EXPECT_GE(before - after, (kHeld - kPooled) * bound) << "bytes freed when " << kHeld << " buffers came back";
}

TEST(JpegEncodeTest, BuffersGrowWhenFramesGetLarger) {
  TurboJpegCodecs codecs;
  auto context = codecs.makeImageContext({});
  auto colorSpace = codecs.makeDeviceRGBColorSpace();
  for (int w : {16, 640, 32, 1280}) {
    TestPixels p = noise(w, w / 2);
    auto jpeg = context->jpegRepresentation(p, *colorSpace, 0.95);
    ASSERT_TRUE(jpeg) << w;
    auto d = decode(*jpeg);
    ASSERT_TRUE(d) << w;
    EXPECT_EQ(d->width, w);
    EXPECT_EQ(d->height, w / 2);
  }
}

TEST(JpegDestinationTest, WritesOneJpegImage) {
  TurboJpegCodecs codecs;
  TestPixels p = gradient(120, 68, 0);
  std::vector<std::uint8_t> data;
  auto dest = codecs.makeImageDestination(data, kJpegTypeIdentifier, 1);
  ASSERT_TRUE(dest);
  dest->addImage(p, 0.62);
  EXPECT_TRUE(data.empty()) << "nothing is written before finalize";
  ASSERT_TRUE(dest->finalize());
  EXPECT_EQ(data, referenceJpeg(p.pixels(), 62));
  auto d = decode(data.data(), data.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 120);
  EXPECT_EQ(d->height, 68);
  EXPECT_FALSE(dest->finalize()) << "a destination finalizes once";
}

TEST(JpegDestinationTest, RefusesOtherTypesCountsAndMisuse) {
  TurboJpegCodecs codecs;
  std::vector<std::uint8_t> data;
  struct Case {
    std::string type;
    std::size_t count;
  };
  for (const Case& c : {Case{"public.png", 1}, Case{"public.jpeg2000", 1}, Case{"", 1},
                        Case{std::string(kJpegTypeIdentifier), 0}, Case{std::string(kJpegTypeIdentifier), 2}}) {
    EXPECT_EQ(codecs.makeImageDestination(data, c.type, c.count), nullptr) << c.type << " × " << c.count;
  }

  auto empty = codecs.makeImageDestination(data, kJpegTypeIdentifier, 1);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->finalize()) << "no image added";

  TestPixels p(8, 8);
  auto twice = codecs.makeImageDestination(data, kJpegTypeIdentifier, 1);
  ASSERT_TRUE(twice);
  twice->addImage(p, 0.5);
  twice->addImage(p, 0.5);
  EXPECT_FALSE(twice->finalize()) << "more images than room";
  EXPECT_TRUE(data.empty());
}

}  // namespace
}  // namespace vesk::platform::jpeg

namespace vesk::platform::jpeg {
namespace {

// How close our decoded files come to TurboJPEG's. libyuv's ARM code rounds
// the full-range chroma otherwise than its x86 code (up to 2 levels), which
// costs ARM builds 1-3 dB against TurboJPEG while leaving them as close to
// the source.
#if defined(__aarch64__) || defined(__arm__)
constexpr double kNearTurboJpegDb = 40;
constexpr double kSameTransformDb = 42;
#else
constexpr double kNearTurboJpegDb = 43;
constexpr double kSameTransformDb = 44;
#endif

// Frames go through the band compressor: against TurboJPEG on the same
// pixels, at the stream's quality, the file decodes to the same size and
// subsampling, within a hair of TurboJPEG's pixels, as close to the source,
// and so at the image's right and bottom edge too, where the planes are
// padded out to whole blocks.
TEST(JpegBandTest, DecodesLikeTurboJpegAtEverySizeAndStride) {
  const SizeCase sizes[] = {{1, 1, 0},    {2, 2, 0},   {3, 2, 4},      {7, 5, 4},      {16, 16, 0},    {17, 33, 12},
                            {33, 17, 12}, {64, 36, 3}, {641, 359, 60}, {1283, 725, 8}, {1280, 720, 0}, {1920, 1080, 0}};
  for (const SizeCase& s : sizes) {
    SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " pad " << s.pad);
    const TestPixels p = desktop(s.width, s.height, s.pad);
    const std::vector<std::uint8_t> ours = bandJpeg(p.pixels(), 72);
    const std::vector<std::uint8_t> theirs = referenceJpeg(p.pixels(), 72);
    auto a = decode(ours.data(), ours.size());
    auto b = decode(theirs.data(), theirs.size());
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    ASSERT_EQ(a->width, s.width);
    ASSERT_EQ(a->height, s.height);
    EXPECT_EQ(a->subsamp, TJSAMP_420);
    const Decoded source = pixelsOf(p.pixels());
    const double toTheirs = psnr(*a, *b), toSource = psnr(*a, source), theirsToSource = psnr(*b, source);
    // The last partial block column and row (the last 8 pixels where the
    // side is a whole number of blocks).
    const int edgeX = std::max(0, s.width % 8 == 0 ? s.width - 8 : s.width - s.width % 8);
    const int edgeY = std::max(0, s.height % 8 == 0 ? s.height - 8 : s.height - s.height % 8);
    const double edgeToTheirs = std::min(psnr(*a, *b, edgeX, 0), psnr(*a, *b, 0, edgeY));
    // Blocks of a few pixels leave the conversions' rounding more weight.
    const bool small = s.width < 64 || s.height < 36;
    const double bound = small ? 32 : kNearTurboJpegDb;
    EXPECT_GE(toTheirs, bound);
    EXPECT_GE(edgeToTheirs, bound);
    EXPECT_GE(toSource, theirsToSource - (small ? 1.0 : 0.1));
  }
}

// Frames of 1280x720 pixels and more are the band compressor's, smaller ones
// and still images of any size TurboJPEG's; a context switches between the
// two as its frames change size.
TEST(JpegBandTest, FramesFromTheThresholdOnGoThroughTheBands) {
  TurboJpegCodecs codecs;
  auto context = codecs.makeImageContext({});
  auto colorSpace = codecs.makeDeviceRGBColorSpace();
  struct Case {
    int width, height;
    bool bands;
  };
  for (const Case& c : {Case{1280, 720, true}, Case{1279, 720, false}, Case{960, 960, true}, Case{1280, 719, false},
                        Case{1283, 725, true}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    const TestPixels p = desktop(c.width, c.height, 4);
    auto jpeg = context->jpegRepresentation(p, *colorSpace, 0.72);
    ASSERT_TRUE(jpeg);
    const std::vector<std::uint8_t> ours(jpeg->data(), jpeg->data() + jpeg->size());
    EXPECT_EQ(ours, c.bands ? bandJpeg(p.pixels(), 72) : referenceJpeg(p.pixels(), 72));

    std::vector<std::uint8_t> still;
    auto dest = codecs.makeImageDestination(still, kJpegTypeIdentifier, 1);
    ASSERT_TRUE(dest);
    dest->addImage(p, 0.72);
    ASSERT_TRUE(dest->finalize());
    EXPECT_EQ(still, referenceJpeg(p.pixels(), 72));
  }
}

// The file around the scan is TurboJPEG's: the same markers, quantisation
// and Huffman tables, frame and scan headers at every quality; and the same
// transform (the fast one, the accurate one from 96 on), which leaves the
// decoded pixels far closer to TurboJPEG's than the other transform would.
TEST(JpegBandTest, HeadersAndTransformAreTurboJpegsAtEveryQuality) {
  const TestPixels p = desktop(320, 180, 8);
  for (int q : {1, 30, 50, 72, 95, 96, 100}) {
    SCOPED_TRACE(::testing::Message() << "quality " << q);
    const std::vector<std::uint8_t> ours = bandJpeg(p.pixels(), q);
    const std::vector<std::uint8_t> theirs = referenceJpeg(p.pixels(), q);
    ASSERT_FALSE(headerOf(theirs).empty());
    EXPECT_EQ(headerOf(ours), headerOf(theirs));
    ASSERT_GE(ours.size(), 2u);
    EXPECT_EQ(ours[ours.size() - 2], 0xFF);
    EXPECT_EQ(ours.back(), 0xD9);
    auto a = decode(ours.data(), ours.size());
    auto b = decode(theirs.data(), theirs.size());
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // The other transform at these qualities: 40-42.5 dB on this picture
    // (39.3-40 on ARM).
    if (q >= 30) {
      EXPECT_GE(psnr(*a, *b), kSameTransformDb);
    }
  }
}

// libjpeg's own errors (sides past its limit, a file larger than the buffer)
// come back as a failed compress, not an exit; the compressor then makes the
// same file as a new one.
TEST(JpegBandTest, LibjpegFailuresYieldNothingAndTheCompressorCarriesOn) {
  auto c = BandCompressor::create();
  ASSERT_TRUE(c);
  const TestPixels good = desktop(64, 40, 4);
  const std::vector<std::uint8_t> fresh = bandJpeg(good.pixels(), 72);
  ASSERT_FALSE(fresh.empty());

  const TestPixels wide(65501, 2), tall(2, 65501);
  const TestPixels noisy = noise(64, 64);
  struct Case {
    const char* what;
    PixelView pixels;
    std::size_t capacity;  // 0: TurboJPEG's bound
  };
  const Case cases[] = {{"wider than libjpeg takes", wide.pixels(), 0},
                        {"taller than libjpeg takes", tall.pixels(), 0},
                        {"a buffer too small for the file", noisy.pixels(), 600}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(bandJpeg(*c, k.pixels, 72, k.capacity).empty());
    EXPECT_EQ(bandJpeg(*c, good.pixels(), 72), fresh);
  }

  // Refused before libjpeg sees them.
  std::uint8_t out[4096];
  for (int q : {0, 101, -5}) EXPECT_EQ(c->compress(good.pixels(), q, out, sizeof out), 0u) << q;
  EXPECT_EQ(c->compress(good.pixels(), 72, nullptr, sizeof out), 0u);
  EXPECT_EQ(c->compress(good.pixels(), 72, out, 0), 0u);
  EXPECT_EQ(bandJpeg(*c, good.pixels(), 72), fresh);

  // A frame's context, on either path: no bytes for a frame libjpeg
  // refuses, then the next frame's usual file.
  TurboJpegCodecs codecs;
  auto context = codecs.makeImageContext({});
  auto colorSpace = codecs.makeDeviceRGBColorSpace();
  const TestPixels wideFrame(65501, 15);  // past 1280x720 pixels: the bands
  const TestPixels frame = desktop(1280, 720, 0);
  const std::vector<std::uint8_t> frameJpeg = bandJpeg(frame.pixels(), 72);
  for (const TestPixels* refused : {&wide, &wideFrame}) {
    EXPECT_FALSE(context->jpegRepresentation(*refused, *colorSpace, 0.72));
    auto next = context->jpegRepresentation(frame, *colorSpace, 0.72);
    ASSERT_TRUE(next);
    EXPECT_EQ(std::vector<std::uint8_t>(next->data(), next->data() + next->size()), frameJpeg);
  }
}

}  // namespace
}  // namespace vesk::platform::jpeg
