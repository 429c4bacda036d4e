#include "platform/capture_core/pixels.h"

#include <libyuv.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk::platform::capture_core {

namespace {

// The rows of a source as they are shown, top to bottom: `first` is the top
// row and `stride` (negative for rows stored bottom-up) leads to the next.
struct Rows {
  const std::uint8_t* first = nullptr;
  int stride = 0;
  const std::uint8_t* at(int y) const { return first + static_cast<std::ptrdiff_t>(y) * stride; }
};

Rows rowsOf(const PixelView& src, bool bottomUp) {
  const auto stride = static_cast<int>(src.bytesPerRow);
  if (!bottomUp || src.data == nullptr || src.height <= 0) return {src.data, stride};
  return {src.data + static_cast<std::size_t>(src.height - 1) * src.bytesPerRow, -stride};
}

// Rows of a band: a band of a frame up to 2560 pixels wide is still in the
// nearest cache when it is made opaque right after being scaled.
constexpr int kBandRows = 4;

libyuv::FilterMode filterFor(const PixelView& src, int dstWidth, int dstHeight) {
  const bool down = dstWidth <= src.width && dstHeight <= src.height;
  return down ? libyuv::kFilterBox : libyuv::kFilterBilinear;
}

// Pixels from..width of a row, one at a time (the end of a row, or all of it
// where there is no vector unit).
void copyTailOpaque(const std::uint8_t* src, std::uint8_t* dst, int from, int width) {
  for (int x = from; x < width; ++x) {
    const std::size_t i = 4 * static_cast<std::size_t>(x);
    if (src != dst) std::memcpy(dst + i, src + i, 3);
    dst[i + 3] = 0xff;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void copyRowOpaqueAvx2(const std::uint8_t* src, std::uint8_t* dst, int width) {
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000U));
  int x = 0;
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

// One row of the 2:1 box scale, made opaque in the same pass: each output
// pixel averages a 2x2 block the way libyuv's x86 box filter does (rows first,
// then columns, each a rounding byte average), so the bytes are those of
// ARGBScale followed by makeOpaque, with one read of the source and one write.
__attribute__((target("avx2"))) void halveRowOpaqueAvx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                                        std::uint8_t* dst, int width) {
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000U));
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const auto* t = reinterpret_cast<const __m256i*>(top + 8 * static_cast<std::size_t>(x));
    const auto* b = reinterpret_cast<const __m256i*>(bottom + 8 * static_cast<std::size_t>(x));
    const __m256i v0 = _mm256_avg_epu8(_mm256_loadu_si256(t), _mm256_loadu_si256(b));
    const __m256i v1 = _mm256_avg_epu8(_mm256_loadu_si256(t + 1), _mm256_loadu_si256(b + 1));
    // Even and odd pixels of the 16, in lane order 0 2 | 8 10 ... fixed below.
    const __m256 f0 = _mm256_castsi256_ps(v0);
    const __m256 f1 = _mm256_castsi256_ps(v1);
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0x88));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0xdd));
    const __m256i px = _mm256_or_si256(_mm256_avg_epu8(even, odd), alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * static_cast<std::size_t>(x)),
                        _mm256_permute4x64_epi64(px, 0xd8));
  }
  // libyuv's vector loop covers groups of four pixels; its last one to three
  // pixels take its plain C row, which rounds the sum of the four once.
  const int vectorEnd = width & ~3;
  for (; x < width; ++x) {
    const std::size_t s = 8 * static_cast<std::size_t>(x);
    const std::size_t d = 4 * static_cast<std::size_t>(x);
    for (int c = 0; c < 3; ++c) {
      const int tl = top[s + c], tr = top[s + 4 + c], bl = bottom[s + c], br = bottom[s + 4 + c];
      const int v =
          x < vectorEnd ? ((((tl + bl + 1) >> 1) + ((tr + br + 1) >> 1) + 1) >> 1) : ((tl + tr + bl + br + 2) >> 2);
      dst[d + c] = static_cast<std::uint8_t>(v);
    }
    dst[d + 3] = 0xff;
  }
}
#endif

// Whether the CPU has the vector unit for halveOpaque.
bool canHalve() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

// Frame rows [y0, y1) of the opaque 2:1 box scale in one pass, where the
// CPU has the vector unit for it; false where it has not (the caller then
// takes libyuv's path).
bool halveOpaque(const Rows& src, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int y0, int y1) {
  if (!canHalve()) return false;
#if defined(__x86_64__)
  for (int y = y0; y < y1; ++y) {
    halveRowOpaqueAvx2(src.at(2 * y), src.at(2 * y + 1), dst + static_cast<std::size_t>(y) * dstBytesPerRow, dstWidth);
  }
#else
  (void)src;
  (void)dst;
  (void)dstBytesPerRow;
  (void)dstWidth;
  (void)y0;
  (void)y1;
#endif
  return true;
}

// The 3:2 scale, as libyuv's bilinear scale steps through it: its 16.16
// positions start a quarter pixel in (half a step less half a pixel) and
// advance by 1.5, so the fractions are only ever 1/4 and 3/4. Down, frame
// row 2k blends source rows 3k and 3k+1 at 3:1 and row 2k+1 rows 3k+2 and
// 3k+1 at 3:1, rounded to bytes (its row blend: (a * (256 - f) + b * f +
// 128) >> 8, f = 64). Across, in those blended rows, frame pixel 2i takes
// pixels 3i and 3i+1 at 95:32 and pixel 2i+1 pixels 3i+1 and 3i+2 at 31:96,
// over 128 and truncated (its column filter weighs by 127 - f and f, f the
// 7-bit fraction, 32 or 96). Every byte of a pixel, alpha too, alike.

// (3 * nearer + farther + 2) >> 2, the row blend at a fraction of 64.
inline int blendRows(int nearer, int farther) { return (3 * nearer + farther + 2) >> 2; }

// Frame pixels from..width (even, as a 3:2 frame's width always is) of the
// row blended from `nearer` and `farther`, a pair at a time.
void threeToTwoTail(const std::uint8_t* nearer, const std::uint8_t* farther, std::uint8_t* dst, int from, int width,
                    bool opaque) {
  for (int x = from; x + 2 <= width; x += 2) {
    const std::size_t s = 6 * static_cast<std::size_t>(x);  // source pixel 3x/2
    std::uint8_t* d = dst + 4 * static_cast<std::size_t>(x);
    for (int c = 0; c < 4; ++c) {
      const int p0 = blendRows(nearer[s + c], farther[s + c]);
      const int p1 = blendRows(nearer[s + 4 + c], farther[s + 4 + c]);
      const int p2 = blendRows(nearer[s + 8 + c], farther[s + 8 + c]);
      d[c] = static_cast<std::uint8_t>((95 * p0 + 32 * p1) >> 7);
      d[4 + c] = static_cast<std::uint8_t>((31 * p1 + 96 * p2) >> 7);
    }
    if (opaque) d[3] = d[7] = 0xff;
  }
}

void threeToTwoRowPlain(const std::uint8_t* nearer, const std::uint8_t* farther, std::uint8_t* dst, int width,
                        bool opaque) {
  threeToTwoTail(nearer, farther, dst, 0, width, opaque);
}

#if defined(__x86_64__)
// The pairs of bytes each frame pixel's channels are weighed from: in 16
// bytes that start at source pixel 3i, pixels 2i and 2i+1 (FROM_FIRST); in
// 16 that start at pixel 3i-1 (so that a load ends where the six pixels do),
// pixels 2i and 2i+1 (FROM_SECOND).
#define VESK_FROM_FIRST 0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 5, 9, 6, 10, 7, 11
#define VESK_FROM_SECOND 4, 8, 5, 9, 6, 10, 7, 11, 8, 12, 9, 13, 10, 14, 11, 15
#define VESK_WEIGHTS 95, 32, 95, 32, 95, 32, 95, 32, 31, 96, 31, 96, 31, 96, 31, 96

__attribute__((target("ssse3"))) inline __m128i blendRowsSsse3(__m128i nearer, __m128i farther) {
  // (3n + f + 2) >> 2 == avg(n, floor((n + f) / 2)) with avg rounding up;
  // the floor is the rounding average less the carry it added.
  const __m128i floorAvg =
      _mm_sub_epi8(_mm_avg_epu8(nearer, farther), _mm_and_si128(_mm_xor_si128(nearer, farther), _mm_set1_epi8(1)));
  return _mm_avg_epu8(nearer, floorAvg);
}

__attribute__((target("ssse3"))) void threeToTwoRowSsse3(const std::uint8_t* nearer, const std::uint8_t* farther,
                                                         std::uint8_t* dst, int width, bool opaque) {
  const __m128i fromFirst = _mm_setr_epi8(VESK_FROM_FIRST);
  const __m128i fromSecond = _mm_setr_epi8(VESK_FROM_SECOND);
  const __m128i weights = _mm_setr_epi8(VESK_WEIGHTS);
  const __m128i alpha = _mm_set1_epi32(opaque ? static_cast<int>(0xff000000U) : 0);
  int x = 0;
  // Four frame pixels from six source pixels (24 bytes, read as 16 at pixel
  // 0 and 16 at pixel 2).
  for (; x + 4 <= width; x += 4) {
    const std::size_t s = 6 * static_cast<std::size_t>(x);
    auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m128i a = blendRowsSsse3(load(nearer + s), load(farther + s));
    const __m128i b = blendRowsSsse3(load(nearer + s + 8), load(farther + s + 8));
    const __m128i lo = _mm_srli_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(a, fromFirst), weights), 7);
    const __m128i hi = _mm_srli_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(b, fromSecond), weights), 7);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * static_cast<std::size_t>(x)),
                     _mm_or_si128(_mm_packus_epi16(lo, hi), alpha));
  }
  threeToTwoTail(nearer, farther, dst, x, width, opaque);
}

__attribute__((target("avx2"))) inline __m256i blendRowsAvx2(__m256i nearer, __m256i farther) {
  const __m256i floorAvg = _mm256_sub_epi8(_mm256_avg_epu8(nearer, farther),
                                           _mm256_and_si256(_mm256_xor_si256(nearer, farther), _mm256_set1_epi8(1)));
  return _mm256_avg_epu8(nearer, floorAvg);
}

// 16 bytes at p in the low lane, 16 at p + 24 (six pixels on) in the high.
__attribute__((target("avx2"))) inline __m256i loadLanes(const std::uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

__attribute__((target("avx2"))) void threeToTwoRowAvx2(const std::uint8_t* nearer, const std::uint8_t* farther,
                                                       std::uint8_t* dst, int width, bool opaque) {
  const __m256i fromFirst = _mm256_setr_epi8(VESK_FROM_FIRST, VESK_FROM_FIRST);
  const __m256i fromSecond = _mm256_setr_epi8(VESK_FROM_SECOND, VESK_FROM_SECOND);
  const __m256i weights = _mm256_setr_epi8(VESK_WEIGHTS, VESK_WEIGHTS);
  const __m256i alpha = _mm256_set1_epi32(opaque ? static_cast<int>(0xff000000U) : 0);
  int x = 0;
  // Eight frame pixels from twelve source pixels (48 bytes): each lane does
  // what one step of the SSSE3 loop does, the high lane six pixels on, so
  // the packed result is in order.
  for (; x + 8 <= width; x += 8) {
    const std::size_t s = 6 * static_cast<std::size_t>(x);
    const __m256i a = blendRowsAvx2(loadLanes(nearer + s), loadLanes(farther + s));
    const __m256i b = blendRowsAvx2(loadLanes(nearer + s + 8), loadLanes(farther + s + 8));
    const __m256i lo = _mm256_srli_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, fromFirst), weights), 7);
    const __m256i hi = _mm256_srli_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(b, fromSecond), weights), 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * static_cast<std::size_t>(x)),
                        _mm256_or_si256(_mm256_packus_epi16(lo, hi), alpha));
  }
  threeToTwoTail(nearer, farther, dst, x, width, opaque);
}

#undef VESK_FROM_FIRST
#undef VESK_FROM_SECOND
#undef VESK_WEIGHTS
#endif

using ThreeToTwoRowFn = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, int, bool);

ThreeToTwoRowFn threeToTwoRow(RowLoop loop) {
  switch (loop) {
    case RowLoop::plain:
      return threeToTwoRowPlain;
#if defined(__x86_64__)
    case RowLoop::ssse3:
      return threeToTwoRowSsse3;
    case RowLoop::avx2:
      return threeToTwoRowAvx2;
#else
    default:
      break;
#endif
  }
  return threeToTwoRowPlain;
}

RowLoop widestLoop() {
  static const RowLoop loop = cpuRuns(RowLoop::avx2)    ? RowLoop::avx2
                              : cpuRuns(RowLoop::ssse3) ? RowLoop::ssse3
                                                        : RowLoop::plain;
  return loop;
}

// Whether the pixel path takes the 3:2 loop for this scale: where the CPU
// runs a vector loop for it. The plain loop is slower than libyuv's scale
// (scale_3to2), which on such a CPU is left to its own.
bool takesThreeToTwoLoop(int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
  return widestLoop() != RowLoop::plain && scalesThreeToTwo(srcWidth, srcHeight, dstWidth, dstHeight);
}

// Frame rows [y0, y1) of the 3:2 scale of `src` into a frame dstWidth wide.
void threeToTwoRows(const Rows& src, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int y0, int y1,
                    bool opaque, RowLoop loop) {
  const ThreeToTwoRowFn row = threeToTwoRow(loop);
  for (int y = y0; y < y1; ++y) {
    const int top = 3 * (y / 2);
    const bool even = y % 2 == 0;
    row(src.at(even ? top : top + 2), src.at(top + 1), dst + static_cast<std::size_t>(y) * dstBytesPerRow, dstWidth,
        opaque);
  }
}

using CopyRowFn = void (*)(const std::uint8_t*, std::uint8_t*, int);

CopyRowFn pickCopyRow() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return copyRowOpaqueAvx2;
  return copyRowOpaqueSse2;
#else
  return [](const std::uint8_t* src, std::uint8_t* dst, int width) { copyTailOpaque(src, dst, 0, width); };
#endif
}

// dst = src with every fourth byte 0xff; src may be dst.
void copyRowOpaque(const std::uint8_t* src, std::uint8_t* dst, int width) {
  static const CopyRowFn fn = pickCopyRow();
  fn(src, dst, width);
}

// Frame rows [y0, y1) of the scale of `src` (srcWidth x srcHeight) into
// dstWidth x dstHeight, in bands that are made opaque (when `opaque`) while
// they are still in the cache. The clip variant scales a band of the frame
// exactly as the whole scale would have.
bool scaleRows(const Rows& src, int srcWidth, int srcHeight, std::uint8_t* dst, std::size_t dstBytesPerRow,
               int dstWidth, int dstHeight, int y0, int y1, libyuv::FilterMode filter, bool opaque) {
  if (takesThreeToTwoLoop(srcWidth, srcHeight, dstWidth, dstHeight)) {
    threeToTwoRows(src, dst, dstBytesPerRow, dstWidth, y0, y1, opaque, widestLoop());
    return true;
  }
  for (int y = y0; y < y1; y += kBandRows) {
    const int band = std::min(kBandRows, y1 - y);
    if (libyuv::ARGBScaleClip(src.first, src.stride, srcWidth, srcHeight, dst, static_cast<int>(dstBytesPerRow),
                              dstWidth, dstHeight, 0, y, dstWidth, band, filter) != 0) {
      return false;
    }
    if (opaque) makeOpaque(dst + static_cast<std::size_t>(y) * dstBytesPerRow, dstBytesPerRow, dstWidth, band);
  }
  return true;
}

// The most frame rows a thread claims at a time: small enough that the
// caller seldom waits long for the helper's last chunk, large enough that
// claiming costs nothing beside the scale of the rows claimed.
constexpr int kChunkRows = 16;

}  // namespace

struct ScaleHelper::Work {
  Work(int frameRows, std::function<bool(int, int)> scaleChunk)
      : rows(frameRows),
        chunkRows(std::clamp(frameRows / 8, 1, kChunkRows)),
        chunks((frameRows + chunkRows - 1) / chunkRows),
        chunk(std::move(scaleChunk)) {}

  const int rows;
  const int chunkRows;
  const int chunks;
  // Scales frame rows [first, first + count); false when libyuv refused. It
  // refers to the caller's pixels, which stay valid while a chunk that was
  // claimed is not done: the caller waits for those.
  const std::function<bool(int first, int count)> chunk;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::atomic<std::int64_t> helperRows{0};
  std::mutex mutex;
  std::condition_variable allDone;
  int done = 0;  // chunks scaled; guarded by mutex

  // Scales chunks until none is left to claim.
  void claim(bool onHelper) {
    for (;;) {
      const int c = next.fetch_add(1);
      if (c >= chunks) return;
      const int first = c * chunkRows;
      const int count = std::min(chunkRows, rows - first);
      if (!chunk(first, count)) failed.store(true);
      if (onHelper) helperRows.fetch_add(count);
      bool last = false;
      {
        const std::lock_guard lock(mutex);
        last = ++done == chunks;
      }
      if (last) allDone.notify_all();
    }
  }
};

bool ScaleHelper::splits(int width, int height) const {
  return width > 0 && height > 1 && static_cast<std::int64_t>(width) * height >= splitFrom_;
}

bool ScaleHelper::run(const std::shared_ptr<Work>& work) {
  if (!named_) {
    named_ = true;
    thread_.post([] { ::pthread_setname_np(::pthread_self(), "vesk.scale"); });
  }
  // The task holds the work, not the helper: a task the thread gets to only
  // after the scale is done finds nothing left to claim.
  thread_.post([work] { work->claim(true); });
  work->claim(false);
  {
    std::unique_lock lock(work->mutex);
    work->allDone.wait(lock, [&] { return work->done == work->chunks; });
  }
  rowsByHelper_.fetch_add(work->helperRows.load());
  return !work->failed.load();
}

bool scalesThreeToTwo(int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
  // libyuv refuses sources over 32768 pixels wide or high; below that its
  // column filter's positions fit the 16 bits its vector loop reads them in.
  auto threeToTwo = [](int src, int dst) { return dst > 0 && dst % 2 == 0 && src == dst / 2 * 3 && src < 32768; };
  return threeToTwo(srcWidth, dstWidth) && threeToTwo(srcHeight, dstHeight);
}

bool cpuRuns(RowLoop loop) {
  switch (loop) {
    case RowLoop::plain:
      return true;
#if defined(__x86_64__)
    case RowLoop::ssse3:
      return __builtin_cpu_supports("ssse3");
    case RowLoop::avx2:
      return __builtin_cpu_supports("avx2");
#else
    default:
      break;
#endif
  }
  return false;
}

bool scaleThreeToTwo(const PixelView& src, std::uint8_t* dst, std::size_t dstBytesPerRow, bool opaque, bool bottomUp,
                     RowLoop loop) {
  if (src.data == nullptr || dst == nullptr || src.width % 3 != 0 || src.height % 3 != 0 || !cpuRuns(loop)) {
    return false;
  }
  const int dstWidth = src.width / 3 * 2;
  const int dstHeight = src.height / 3 * 2;
  if (!scalesThreeToTwo(src.width, src.height, dstWidth, dstHeight)) return false;
  threeToTwoRows(rowsOf(src, bottomUp), dst, dstBytesPerRow, dstWidth, 0, dstHeight, opaque, loop);
  return true;
}

bool scaleInto(const PixelView& src, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int dstHeight,
               bool bottomUp) {
  const Rows rows = rowsOf(src, bottomUp);
  const int dstStride = static_cast<int>(dstBytesPerRow);
  if (src.width == dstWidth && src.height == dstHeight) {
    return libyuv::ARGBCopy(rows.first, rows.stride, dst, dstStride, dstWidth, dstHeight) == 0;
  }
  return libyuv::ARGBScale(rows.first, rows.stride, src.width, src.height, dst, dstStride, dstWidth, dstHeight,
                           filterFor(src, dstWidth, dstHeight)) == 0;
}

void makeOpaque(std::uint8_t* dst, std::size_t bytesPerRow, int width, int height) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = dst + static_cast<std::size_t>(y) * bytesPerRow;
    copyRowOpaque(row, row, width);
  }
}

bool scaleIntoOpaque(const PixelView& src, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int dstHeight,
                     bool opaque, bool bottomUp, ScaleHelper* helper) {
  if (src.data == nullptr || dst == nullptr || dstWidth <= 0 || dstHeight <= 0) {
    return scaleInto(src, dst, dstBytesPerRow, dstWidth, dstHeight, bottomUp);  // which refuses them
  }
  const bool copy = src.width == dstWidth && src.height == dstHeight;
  const Rows rows = rowsOf(src, bottomUp);
  const bool halves = opaque && dstWidth * 2 == src.width && dstHeight * 2 == src.height && canHalve();
  if (!copy && helper != nullptr && helper->splits(dstWidth, dstHeight) && src.width > 0 && src.height > 0) {
    const libyuv::FilterMode filter = filterFor(src, dstWidth, dstHeight);
    const int srcW = src.width;
    const int srcH = src.height;
    auto work = std::make_shared<ScaleHelper::Work>(dstHeight, [=](int first, int count) {
      if (halves) return halveOpaque(rows, dst, dstBytesPerRow, dstWidth, first, first + count);
      return scaleRows(rows, srcW, srcH, dst, dstBytesPerRow, dstWidth, dstHeight, first, first + count, filter,
                       opaque);
    });
    return helper->run(work);
  }
  if (!opaque && !takesThreeToTwoLoop(src.width, src.height, dstWidth, dstHeight)) {
    return scaleInto(src, dst, dstBytesPerRow, dstWidth, dstHeight, bottomUp);
  }
  if (copy) {
    for (int y = 0; y < dstHeight; ++y) {
      copyRowOpaque(rows.at(y), dst + static_cast<std::size_t>(y) * dstBytesPerRow, dstWidth);
    }
    return true;
  }
  if (halves && halveOpaque(rows, dst, dstBytesPerRow, dstWidth, 0, dstHeight)) return true;
  return scaleRows(rows, src.width, src.height, dst, dstBytesPerRow, dstWidth, dstHeight, 0, dstHeight,
                   filterFor(src, dstWidth, dstHeight), opaque);
}

bool convertToBgra(SourceLayout layout, const std::uint8_t* src, std::size_t srcBytesPerRow, std::uint8_t* dst,
                   std::size_t dstBytesPerRow, int width, int height) {
  const int srcStride = static_cast<int>(srcBytesPerRow);
  const int dstStride = static_cast<int>(dstBytesPerRow);
  switch (layout) {
    case SourceLayout::rgb565:
      // libyuv's ARGB is BGRA in memory; RGB565 sets the alpha.
      return libyuv::RGB565ToARGB(src, srcStride, dst, dstStride, width, height) == 0;
    case SourceLayout::xrgb2101010:
      // AR30 is this layout with the top bits as alpha, which X leaves
      // undefined: the alpha is set afterwards.
      if (libyuv::AR30ToARGB(src, srcStride, dst, dstStride, width, height) != 0) return false;
      makeOpaque(dst, dstBytesPerRow, width, height);
      return true;
  }
  return false;
}

RowSpan sourceRowsOf(int srcHeight, int dstHeight, int y, int rows) {
  if (srcHeight <= 0 || dstHeight <= 0) return {};
  // Box and bilinear read at most the rows under the frame rows' extent and
  // the one after; two more on each side leave room for libyuv's rounding.
  const auto h = static_cast<std::int64_t>(srcHeight);
  const std::int64_t from = static_cast<std::int64_t>(y) * h / dstHeight - 2;
  const std::int64_t to = (static_cast<std::int64_t>(y + rows) * h + dstHeight - 1) / dstHeight + 2;
  const auto first = static_cast<int>(std::max<std::int64_t>(0, from));
  const auto end = static_cast<int>(std::min<std::int64_t>(h, to));
  return {first, std::max(0, end - first)};
}

bool scaleBandIntoOpaque(const PixelView& band, RowSpan span, int srcHeight, std::uint8_t* dst,
                         std::size_t dstBytesPerRow, int dstWidth, int dstHeight, int y, int rows, bool opaque) {
  if (band.data == nullptr || dst == nullptr || rows <= 0 || span.count != band.height) return false;
  // The band's rows where the whole source's would be: libyuv's clip scale of
  // the whole source then reads only the rows of the span.
  const auto stride = static_cast<int>(band.bytesPerRow);
  const Rows whole{band.data - static_cast<std::ptrdiff_t>(span.first) * stride, stride};
  std::uint8_t* out = dst + static_cast<std::size_t>(y) * dstBytesPerRow;
  if (band.width == dstWidth && srcHeight == dstHeight) {
    for (int i = 0; i < rows; ++i) {
      std::uint8_t* row = out + static_cast<std::size_t>(i) * dstBytesPerRow;
      if (opaque) {
        copyRowOpaque(whole.at(y + i), row, dstWidth);
      } else {
        std::memcpy(row, whole.at(y + i), static_cast<std::size_t>(dstWidth) * 4);
      }
    }
    return true;
  }
  if (opaque && dstWidth * 2 == band.width && dstHeight * 2 == srcHeight &&
      halveOpaque(whole, dst, dstBytesPerRow, dstWidth, y, y + rows)) {
    return true;
  }
  const libyuv::FilterMode filter =
      filterFor({whole.first, band.width, srcHeight, band.bytesPerRow}, dstWidth, dstHeight);
  return scaleRows(whole, band.width, srcHeight, dst, dstBytesPerRow, dstWidth, dstHeight, y, y + rows, filter, opaque);
}

}  // namespace vesk::platform::capture_core
