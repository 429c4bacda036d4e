#pragma once

// The pixel steps between a grab (or a screen copy) and a delivered frame:
// scaling (or copying) the captured area into a frame, and making a frame
// opaque, in one pass where it can.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "exec/task_threads.h"
#include "platform/media_codecs.h"

namespace vesk::platform::capture_core {

// A thread of one stream's own that takes part of the scale of its large
// frames: scaleIntoOpaque given a helper goes through the frame in chunks
// of rows that the calling thread and this one claim in turn, so where a
// second core is free the caller is done in about half the time, and where
// it is not the caller claims the chunks the helper has not got to (it
// waits only for a chunk the helper has started). The bytes are those of
// the scale done at once. The thread starts with the first scale it takes
// part in and is joined when the helper is destroyed.
class ScaleHelper {
 public:
  // Frames below this many pixels are scaled by the caller alone: below it,
  // handing half the rows to another thread saves little of the wall time
  // (scale_split measures it).
  static constexpr std::int64_t kSplitFrom = 1280 * 720;

  explicit ScaleHelper(std::int64_t splitFrom = kSplitFrom) : splitFrom_(splitFrom) {}
  ScaleHelper(const ScaleHelper&) = delete;
  ScaleHelper& operator=(const ScaleHelper&) = delete;

  // Whether a scale into a frame of width x height is shared with the thread.
  bool splits(int width, int height) const;
  // Frame rows the thread has scaled so far.
  std::int64_t rowsByHelper() const { return rowsByHelper_.load(); }

 private:
  struct Work;  // one scale's chunks, shared with the thread
  friend bool scaleIntoOpaque(const PixelView&, std::uint8_t*, std::size_t, int, int, bool, bool, ScaleHelper*);
  // Runs work->chunk over all its chunks, on this thread and the helper's;
  // false when a chunk failed.
  bool run(const std::shared_ptr<Work>& work);

  const std::int64_t splitFrom_;
  std::atomic<std::int64_t> rowsByHelper_{0};
  bool named_ = false;
  exec::TaskThreads thread_{1};  // last: joined before the rest goes
};

// Copies the source into the frame at the frame's size: libyuv's plain copy
// when the sizes match, else its one scaling pass (box filter down, bilinear
// up). False when libyuv refuses the sizes. bottomUp: the source's rows are stored
// bottom to top (the frame's are always top to bottom).
bool scaleInto(const PixelView& src, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int dstHeight,
               bool bottomUp = false);

// Sets the fourth byte of every pixel to 0xff: a depth-24 source leaves it
// undefined, and frames are opaque.
void makeOpaque(std::uint8_t* dst, std::size_t bytesPerRow, int width, int height);

// scaleInto followed, when `opaque`, by makeOpaque, with the same bytes as a
// result, in one pass over the frame: a copy sets the fourth byte as it goes,
// an exact halving (the usual 1440p screen into a 720p frame) averages and
// sets it in the same vector loop, and any other scale works in bands of rows
// that are made opaque while they are still in the cache (a 3:2 scale, opaque
// or not, in the 3:2 loop, which sets the fourth byte as it goes). With a helper that
// splits frames of this size, a scale (not a copy) is shared with its thread,
// with the same bytes as a result.
bool scaleIntoOpaque(const PixelView& src, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int dstHeight,
                     bool opaque, bool bottomUp = false, ScaleHelper* helper = nullptr);

// Whether a scale of srcWidth x srcHeight into dstWidth x dstHeight takes
// exactly three source pixels to two across and three rows to two down (a
// 4K screen into 1440p, 1080p into 720p). Where the CPU has a vector unit
// for it, such a scale goes through a loop of its own with the bytes of
// libyuv's scale, whose column filter works a pixel at a time (scale_3to2
// measures both); every other scale goes through libyuv.
bool scalesThreeToTwo(int srcWidth, int srcHeight, int dstWidth, int dstHeight);

// The row loops of the 3:2 scale: one per vector unit, and one without.
enum class RowLoop {
  plain,
  ssse3,
  avx2,
};

// Whether this CPU runs the loop; scaleIntoOpaque takes the widest it runs,
// and libyuv's scale where that is the plain one.
bool cpuRuns(RowLoop loop);

// The 3:2 scale of the whole source into dst (of two thirds its width and
// height) through the given loop, made opaque when `opaque`: the bytes of
// scaleInto, followed by makeOpaque when `opaque`. False when the sizes are
// not 3:2 or the CPU does not run the loop.
bool scaleThreeToTwo(const PixelView& src, std::uint8_t* dst, std::size_t dstBytesPerRow, bool opaque, bool bottomUp,
                     RowLoop loop);

// Pixel layouts of sources that are not BGRA already, all little-endian.
enum class SourceLayout {
  rgb565,       // 16 bits: 5 red, 6 green, 5 blue (an X screen of depth 16)
  xrgb2101010,  // 32 bits: 2 unused, 10 red, 10 green, 10 blue (depth 30)
};

// Converts width x height pixels of `layout` (rows srcBytesPerRow apart)
// into opaque BGRA at dst. False when libyuv refuses the sizes.
bool convertToBgra(SourceLayout layout, const std::uint8_t* src, std::size_t srcBytesPerRow, std::uint8_t* dst,
                   std::size_t dstBytesPerRow, int width, int height);

// Rows [first, first + count) of a source.
struct RowSpan {
  int first = 0;
  int count = 0;
};

// The source rows that frame rows [y, y + rows) of a scale from srcHeight to
// dstHeight rows are made from (with a margin of two rows, and never past
// the source): a band of the source holding them is enough to scale those
// frame rows with scaleBandIntoOpaque.
RowSpan sourceRowsOf(int srcHeight, int dstHeight, int y, int rows);

// Frame rows [y, y + rows) from `band`, which holds the source rows `span`
// (band.height == span.count, top to bottom) of a source band.width x
// srcHeight: the same bytes as those rows of scaleIntoOpaque of the whole
// source. A grab can so go band by band through a small buffer instead of
// one of the whole source. False when libyuv refuses the sizes.
bool scaleBandIntoOpaque(const PixelView& band, RowSpan span, int srcHeight, std::uint8_t* dst,
                         std::size_t dstBytesPerRow, int dstWidth, int dstHeight, int y, int rows, bool opaque);

}  // namespace vesk::platform::capture_core
