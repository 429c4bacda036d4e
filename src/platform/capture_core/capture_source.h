#pragma once

// What a Linux backend implements to have its streams run by the capture
// core (capture_core/capture_core.h runs them; a backend need not read it).
//
// A backend implements CaptureSource (how to start, how to produce a frame,
// how to wait for its own events, how to finish) and makes its streams with
// makeThreadedStream(threadName, settings, delegate, source, audio), where
// `audio` is the AudioSource the composition root handed to the backend's
// service. The core then gives it, unchanged, what the others have:
//   - one frame time per configured interval (at most 60 a second), and a
//     change after a quiet frame time taken when it happens, never two
//     images closer than the interval;
//   - a frame time skipped while the last frame has not reached its output
//     yet (a frame now would only wait, stale and in memory) or while every
//     pooled buffer is out;
//   - the audio output fed from `audio`, bounded in transit and ahead of the
//     clock so that what arrives is live; what is dropped is counted;
//   - the counts of what was let go, for Stream::statistics;
//   - stops that complete within a bound even when the source hangs (a
//     source may name a descriptor for the stop to shut down);
//   - a delegate call when the stream ends by itself, none for a stop the
//     host asked for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture_service.h"

namespace vesk::platform::capture_core {

class AudioSource;  // capture_core/audio_source.h

using Clock = std::chrono::steady_clock;

// The fastest a stream captures when the configuration sets no interval or a
// shorter one.
inline constexpr std::chrono::nanoseconds kShortestInterval{1'000'000'000 / 60};
// The largest width or height captured.
inline constexpr int kLargestSide = 16384;

// The interval between frame times for a configured minimum frame interval:
// at least kShortestInterval, at most an hour.
std::chrono::nanoseconds frameInterval(const MediaTime& t);

// Why the settings' output cannot be captured (size out of range, a pixel
// format other than BGRA), or none.
std::optional<Error> checkOutputSize(const StreamConfiguration::Settings& s);

// Owned BGRA pixels of a still image, tightly packed.
class StillImage final : public Image {
 public:
  StillImage(int width, int height);
  PixelView pixels() const override;
  std::uint8_t* data() { return bytes_.data(); }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> bytes_;
};

// What one frame time delivers.
enum class FrameKind {
  complete,   // the frame holds a new image
  idle,       // no image: nothing changed since the last complete frame
  suspended,  // no image: there is nothing to see
  skip,       // nothing this frame time (a failed grab, which the source remembers)
  notYet,     // nothing yet: the image is on its way; try again as soon as the source's events arrive
};

// An image a source already holds in memory of its own, lent to a frame
// instead of copied into it (a compositor's buffer that is mapped here).
class LentPixels {
 public:
  // The image: BGRA (the fourth byte alpha or padding), unchanged and
  // readable until giveBack().
  virtual PixelView pixels() const = 0;
  // The frame it was lent to is gone: nothing reads the pixels any more.
  // Called once per lend, on any thread, possibly after the source finished
  // (so the object must not depend on the source still being there).
  virtual void giveBack() = 0;

 protected:
  ~LentPixels() = default;
};

// A pooled frame for a source to draw into: width x height BGRA pixels,
// bytesPerRow apart; fd is a descriptor of the frame's memory (for a server
// to write into it directly), or -1. capturedAt holds when the frame's image
// is taken (monotonic microseconds): the core sets it to the moment it asks
// for the frame, and a source that knows better (a compositor's own time of
// the copy) overwrites it.
//
// Instead of drawing, a source whose image is exactly width x height in
// memory of its own may set *lend to it and deliver complete: the frame then
// carries those pixels, and the core calls giveBack() once the frame's last
// reference goes (or at once when the source delivers anything else). lend
// is never null.
struct FrameTarget {
  std::uint8_t* data = nullptr;
  std::size_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
  int fd = -1;
  std::int64_t* capturedAt = nullptr;
  LentPixels** lend = nullptr;
};

// The stream's core as a source's start sees it. Not owned by the source,
// and only valid during CaptureSource::start.
class StreamCore {
 public:
  // The stream's settings, as the stream was made with them.
  virtual const StreamConfiguration::Settings& settings() const = 0;

  // The descriptor a stop shuts down when the capture thread has not wound
  // down within a grace period (-1: none). The core forgets it before the
  // source finishes.
  virtual void setStopCut(int fd) = 0;

  // Right before the start waits for a person: what the stream's
  // cancelStart calls from now on (once, on any thread, under the core's
  // lock, so it must not block) to make the wait give up. A cancel that came
  // earlier is not applied. The core forgets it when the source's start
  // returns.
  virtual void setStartCancel(std::function<void()> cancel) = 0;

 protected:
  ~StreamCore() = default;
};

// What a backend supplies for a stream. Every operation runs on the capture
// thread, in this order: start once; then service, produce (at frame times)
// and wait, in a loop until a stop or an error; finish once, also after a
// failed start.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // Connects and checks that the source can be captured. An error fails the
  // stream's start with it. The source may name a descriptor (its server
  // connection) for a hanging stop to shut down: core.setStopCut(fd). A
  // start about to wait for a person names how to give that wait up
  // (core.setStartCancel); given up, it returns an error with `cancelled` set.
  virtual std::optional<Error> start(StreamCore& core) = 0;

  // Handles what has arrived from the source's server since the last call
  // and checks that the source is still there. An error ends the stream by
  // itself (the delegate hears of it).
  virtual std::optional<Error> service() = 0;

  // One frame time, with a free frame: what it delivers. For complete the
  // image is in `frame`; otherwise the frame is left alone.
  virtual FrameKind produce(const FrameTarget& frame) = 0;

  // Whether the source is known to have something new since its last frame
  // (damage seen, a screen copy ready). After a frame time that found
  // nothing new, such a change is taken at once instead of at the next frame
  // time. A source that cannot tell says false.
  virtual bool hasChange() const { return false; }

  // Waits until `deadline` (or earlier, for work of the source's own), until
  // something arrives from the source's server, or until wakeFd becomes
  // readable (then *woken is set). An error ends the stream by itself.
  virtual std::optional<Error> wait(Clock::time_point deadline, int wakeFd, bool* woken) = 0;

  // Releases the connection and everything made on it. Nothing is delivered
  // any more and the audio has stopped.
  virtual void finish() = 0;
};

// A stream over `source`, whose capture thread is called threadName. An
// audio output added to it records through `audio`, opened when the output
// is added so that a missing audio server is reported there (null: an audio
// output is refused).
std::shared_ptr<Stream> makeThreadedStream(const char* threadName, const StreamConfiguration::Settings& settings,
                                           std::shared_ptr<StreamDelegate> delegate,
                                           std::unique_ptr<CaptureSource> source,
                                           std::shared_ptr<const AudioSource> audio);

}  // namespace vesk::platform::capture_core
