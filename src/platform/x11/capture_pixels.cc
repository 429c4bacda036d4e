/*
 * Copies or scales a captured 32-bit image into the caller's buffer through libyuv, and can force
 * every fourth byte, the alpha, to 0xff on the way. scaleInto leaves alpha as libyuv produces it,
 * while scaleIntoOpaque scales in short bands and fixes each band's alpha before the next. Both
 * pick the filter with the same function, so the opaque flag does not change how colours are
 * sampled. Row work goes through one function pointer, chosen once for the processor and shared by
 * all calls.
 */
#include "platform/x11/capture_pixels.h"

#include <libyuv.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk::platform::x11 {

namespace {

// Rows of a band: a band (40 KB of a 2560-pixel frame) is still in the
// nearest cache when it is made opaque right after being scaled.
constexpr int kBandRows = 4;

libyuv::FilterMode filterFor(const PixelView& src, int dstWidth, int dstHeight) {
  // Both dimensions must not grow for the box filter: 1920x1080 into 1280x1200 shrinks in width
  // but still gets bilinear.
  const bool down = dstWidth <= src.width && dstHeight <= src.height;
  return down ? libyuv::kFilterBox : libyuv::kFilterBilinear;
}

// Pixels from..width of a row, one at a time (the end of a row, or all of it
// where there is no vector unit).
void copyTailOpaque(const std::uint8_t* src, std::uint8_t* dst, int from, int width) {
  for (int x = from; x < width; ++x) {
    const std::size_t i = 4 * static_cast<std::size_t>(x);
    // In place the colour bytes are already there, and memcpy must not be given overlapping
    // ranges.
    if (src != dst) std::memcpy(dst + i, src + i, 3);
    dst[i + 3] = 0xff;
  }
}

#if defined(__x86_64__)
// The target attribute lets this one function use AVX2 in a build for plain x86-64, so it may run
// only after the processor check in pickCopyRow.
__attribute__((target("avx2"))) void copyRowOpaqueAvx2(const std::uint8_t* src, std::uint8_t* dst, int width) {
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000U));
  int x = 0;
  // Each step takes 16 pixels, two 32-byte vectors. A width of 37 gives two steps, and the tail
  // does pixels 32 to 36.
  for (; x + 16 <= width; x += 16) {
    const auto* s = reinterpret_cast<const __m256i*>(src + 4 * static_cast<std::size_t>(x));
    auto* d = reinterpret_cast<__m256i*>(dst + 4 * static_cast<std::size_t>(x));
    const __m256i a = _mm256_loadu_si256(s);
    const __m256i b = _mm256_loadu_si256(s + 1);
    _mm256_storeu_si256(d, _mm256_or_si256(a, alpha));
    _mm256_storeu_si256(d + 1, _mm256_or_si256(b, alpha));
  }
  copyTailOpaque(src, dst, x, width);
}

void copyRowOpaqueSse2(const std::uint8_t* src, std::uint8_t* dst, int width) {
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000U));
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const auto* s = reinterpret_cast<const __m128i*>(src + 4 * static_cast<std::size_t>(x));
    auto* d = reinterpret_cast<__m128i*>(dst + 4 * static_cast<std::size_t>(x));
    const __m128i a = _mm_loadu_si128(s);
    const __m128i b = _mm_loadu_si128(s + 1);
    _mm_storeu_si128(d, _mm_or_si128(a, alpha));
    _mm_storeu_si128(d + 1, _mm_or_si128(b, alpha));
  }
  copyTailOpaque(src, dst, x, width);
}
#endif

using CopyRowFn = void (*)(const std::uint8_t*, std::uint8_t*, int);

CopyRowFn pickCopyRow() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return copyRowOpaqueAvx2;
  // SSE2 is part of every x86-64 processor, so this needs no check.
  return copyRowOpaqueSse2;
#else
  return [](const std::uint8_t* src, std::uint8_t* dst, int width) { copyTailOpaque(src, dst, 0, width); };
#endif
}

// dst = src with every fourth byte 0xff; src may be dst.
void copyRowOpaque(const std::uint8_t* src, std::uint8_t* dst, int width) {
  // Initialised on the first call, thread-safely, so later rows pay only for an indirect call.
  static const CopyRowFn fn = pickCopyRow();
  fn(src, dst, width);
}

}  // namespace

bool scaleInto(const PixelView& src, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int dstHeight) {
  const int srcStride = static_cast<int>(src.bytesPerRow);
  const int dstStride = static_cast<int>(dstBytesPerRow);
  if (src.width == dstWidth && src.height == dstHeight) {
    return libyuv::ARGBCopy(src.data, srcStride, dst, dstStride, dstWidth, dstHeight) == 0;
  }
  return libyuv::ARGBScale(src.data, srcStride, src.width, src.height, dst, dstStride, dstWidth, dstHeight,
                           filterFor(src, dstWidth, dstHeight)) == 0;
}

void makeOpaque(std::uint8_t* dst, std::size_t bytesPerRow, int width, int height) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = dst + static_cast<std::size_t>(y) * bytesPerRow;
    copyRowOpaque(row, row, width);
  }
}

bool scaleIntoOpaque(const PixelView& src, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int dstHeight,
                     bool opaque) {
  if (!opaque) return scaleInto(src, dst, dstBytesPerRow, dstWidth, dstHeight);
  // The paths below don't reach libyuv for such input: a dstHeight of 0 would run no band and
  // report success.
  if (src.data == nullptr || dst == nullptr || dstWidth <= 0 || dstHeight <= 0) {
    return scaleInto(src, dst, dstBytesPerRow, dstWidth, dstHeight);  // its refusal, as before
  }
  if (src.width == dstWidth && src.height == dstHeight) {
    for (int y = 0; y < dstHeight; ++y) {
      copyRowOpaque(src.data + static_cast<std::size_t>(y) * src.bytesPerRow,
                    dst + static_cast<std::size_t>(y) * dstBytesPerRow, dstWidth);
    }
    return true;
  }
  // The clip variant scales a band of the frame exactly as the whole scale
  // would have.
  const libyuv::FilterMode filter = filterFor(src, dstWidth, dstHeight);
  // A height of 10 gives bands at rows 0, 4 and 8, of 4, 4 and 2 rows.
  for (int y = 0; y < dstHeight; y += kBandRows) {
    const int rows = std::min(kBandRows, dstHeight - y);
    // dst stays the start of the whole frame, because the clip's y already selects the band;
    // makeOpaque knows no clip and needs the band's own first row.
    if (libyuv::ARGBScaleClip(src.data, static_cast<int>(src.bytesPerRow), src.width, src.height, dst,
                              static_cast<int>(dstBytesPerRow), dstWidth, dstHeight, 0, y, dstWidth, rows,
                              filter) != 0) {
      return false;
    }
    makeOpaque(dst + static_cast<std::size_t>(y) * dstBytesPerRow, dstBytesPerRow, dstWidth, rows);
  }
  return true;
}

}  // namespace vesk::platform::x11
