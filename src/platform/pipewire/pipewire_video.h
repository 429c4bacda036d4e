#pragma once

// A consumer of one PipeWire video node (a screen cast): negotiates 32-bit
// RGB in shared memory (BGRx, BGRA, RGBx or RGBA; the compositor's choice),
// maps the buffers the producer hands over (MemFd or MemPtr) and keeps the
// newest one until the caller has taken it, giving older ones straight back.
// The newest picture may also be lent out without a copy (lendNewest): its
// buffer then stays with the consumer until the lend is given back.
// Runs on its own PipeWire loop, which the caller drives from one thread: it
// waits on fd() and calls dispatch() when the descriptor is readable.
//
// A producer that paints only what changed sends nothing while the screen
// is still, so waiting for fd() costs nothing then.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "platform/capture_core/capture_source.h"
#include "platform/capture_service.h"
#include "platform/media_codecs.h"

namespace vesk::platform::pipewire {

// The byte order of a frame's pixels in memory.
enum class PixelOrder {
  bgra,  // B, G, R, A (or padding)
  rgba,  // R, G, B, A (or padding)
};

// One frame, valid until the next dispatch() or release().
struct VideoFrame {
  PixelView view;  // the picture: the producer's crop already applied
  PixelOrder order = PixelOrder::bgra;
  bool hasAlpha = false;  // false: the fourth byte is padding
  std::uint64_t sequence = 0;
  // When the picture was taken, in monotonic microseconds: the producer's
  // own time of it when that is plausible on the monotonic clock, else when
  // it arrived here.
  std::int64_t capturedAt = 0;
};

// Writes the frame's picture into dst (BGRA, dstWidth x dstHeight, opaque),
// scaled, with the RGB orders swapped into BGRA. False when it cannot scale.
bool convertFrameInto(const VideoFrame& frame, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth,
                      int dstHeight);

class PipeWireVideo {
 public:
  struct Options {
    std::string socketPath;    // the PipeWire daemon's socket ($XDG_RUNTIME_DIR/pipewire-0), without a remote
    std::uint32_t nodeId = 0;  // the node to consume
    int maxFramesPerSecond = 60;
    std::string description;  // what the node is, for messages ("display Meta-0")
    // Held while the PipeWire context is made, when given: making one reads
    // the user's name with getpwuid(3), whose one static buffer two opens at
    // once on different threads would both write. Every open that may run
    // beside another is given the same lock.
    std::mutex* contextLock = nullptr;
    // Whether the caller lends pictures out (lendNewest): the producer is
    // then asked for two buffers more, so that a picture lent out and one
    // on its way back leave it as many to paint into as a consumer that
    // copies. A producer that finds no buffer drops its picture, and a
    // change that no other follows would never reach the capture.
    bool lends = false;
  };

  // Connects over `remote` (a PipeWire remote's descriptor, which PipeWire
  // takes over), or without one to the daemon at socketPath, and asks for the
  // node; the stream negotiates while dispatched.
  static Result<std::unique_ptr<PipeWireVideo>> open(const Options& options, base::UniqueFd remote = {});

  PipeWireVideo(const PipeWireVideo&) = delete;
  PipeWireVideo& operator=(const PipeWireVideo&) = delete;
  ~PipeWireVideo();

  // The loop's descriptor: readable when dispatch() has work.
  int fd() const;
  // Handles whatever is waiting, without blocking.
  void dispatch();

  // The newest frame not yet released, if any.
  std::optional<VideoFrame> newest() const;
  // Gives the newest frame back to the producer.
  void release();

  // Takes the newest frame's picture out without a copy, in place of
  // release(): the returned pixels are newest()'s picture (in a mapping of
  // the buffer's memory of the consumer's own), and its buffer goes back to
  // the producer, which only then may paint into it again, when giveBack()
  // is called (on any thread; the loop's thread queues it at its next
  // dispatch). The pixels stay mapped and unchanged until then, even when
  // the stream renegotiates or ends, or this consumer is destroyed first
  // (the buffer is then not given back: it is gone). One frame is lent at
  // a time. Null, with the frame still the newest, when there is none, when
  // the frame lent before is not given back yet, or when its memory is not
  // a descriptor the consumer could map (MemPtr): then newest() and
  // release().
  capture_core::LentPixels* lendNewest();

  // Set once the stream ended: the node went away, the producer failed or
  // PipeWire was lost. Its description says which.
  std::optional<Error> failure() const;

  // Waits (dispatching) until a frame is there or the stream failed, at most
  // until the deadline: true when a frame is there.
  bool waitForFrame(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  explicit PipeWireVideo(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::platform::pipewire
