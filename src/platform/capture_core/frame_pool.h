#pragma once

// A fixed set of BGRA frame buffers, and the sample buffers that lend them to
// a stream's output. The pool holds as many frames as the output may hold at
// once: when every frame is out, the engine skips a frame instead of queueing
// one. A frame comes back when the last reference to its sample buffer goes;
// the sample buffer itself lives in storage that belongs to its frame, so a
// steady stream allocates nothing for its buffers.
//
// A frame lent without an image (idle, suspended) still counts against the
// pool, but gives its pixels back at once: the next image is drawn into
// pixels written before (the most recently returned first), so the memory
// touched follows the images out at once, not the frames.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/capture_core/capture_source.h"
#include "platform/media_codecs.h"

namespace vesk::platform::capture_core {

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  // One frame's pixels, for the engine to write while it holds the frame.
  struct Frame {
    std::uint8_t* data = nullptr;
    std::size_t bytesPerRow = 0;
    int index = -1;
    int pixels = -1;  // which of the pool's pixel buffers `data` is
    // A descriptor of the frame's memory, for the X server to write into it
    // through MIT-SHM; -1 when the frame is in private memory.
    int fd = -1;
  };

  // `count` frames (at least 1) of width x height; none when the size is not
  // positive or the memory cannot be had.
  static std::shared_ptr<FramePool> create(int count, int width, int height);

  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool();

  int width() const { return width_; }
  int height() const { return height_; }
  int capacity() const { return static_cast<int>(slots_.size()); }
  // Frames neither acquired nor lent out. Any thread.
  int freeCount() const;

  // A free frame, now the caller's, or none when every frame is out. Any thread.
  std::optional<Frame> acquire();
  // Gives an acquired frame back unused.
  void giveBack(const Frame& frame);
  // Lends an acquired frame out as a screen sample buffer with the status in
  // its attachments; its image is the frame's pixels when withImage, else it
  // has none and its pixels are free for the next frame at once. capturedAt:
  // when its image was taken (monotonic microseconds), if known. The frame
  // returns to the pool when the buffer's last reference is released (on any
  // thread).
  std::shared_ptr<SampleBuffer> lend(const Frame& frame, FrameStatus status, bool withImage,
                                     std::optional<std::int64_t> capturedAt = std::nullopt);
  // Lends an acquired frame out as a complete screen sample buffer whose
  // image is `pixels` (a source's own memory) instead of the frame's pixels,
  // which are free for the next frame at once. pixels.giveBack() is called
  // when the buffer's last reference is released (on any thread), after
  // which nothing of the pool reads them.
  std::shared_ptr<SampleBuffer> lend(const Frame& frame, LentPixels& pixels, std::optional<std::int64_t> capturedAt);

 private:
  template <class T>
  friend class SlotAllocator;
  struct Slot;
  struct Pixels;

  FramePool(int width, int height);
  void* storageFor(int index, std::size_t bytes, std::size_t align);
  void release(int index, void* storage);

  int width_;
  int height_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::unique_ptr<Pixels>> pixels_;
  mutable std::mutex mutex_;
  std::vector<int> free_;        // guarded by mutex_
  std::vector<int> freePixels_;  // guarded by mutex_; never fewer than free_
};

}  // namespace vesk::platform::capture_core
