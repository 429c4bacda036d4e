#pragma once

// The capture core of every Linux backend whose capture runs on a thread of
// its own (X11, Wayland): the stream object (outputs, the audio capture,
// start, stop, destruction), the state it shares with its thread, delivery
// to the outputs with its in-transit accounting, and the thread's run (the
// paced loop). A backend supplies only a CaptureSource: how to start, how to
// produce a frame, how to wait for its own events, and how to finish.
//
// Where a new threaded backend plugs in: implement CaptureSource, and make
// its streams with makeThreadedStream(threadName, settings, delegate,
// source). The core then gives it, unchanged, what the others have:
//   - one frame time per configured interval (at most 60 a second), and a
//     change after a quiet frame time taken when it happens, never two
//     images closer than the interval (FramePacer);
//   - a frame time skipped while the last frame has not reached its output
//     yet (it waits on the queue behind an earlier one: a frame now would
//     only wait, stale and in memory) or while every pooled buffer is out;
//   - audio bounded in transit: at most kAudioWindow of audio waits for the
//     output, and audio that arrives faster than it plays (a backlog, after
//     the process was stopped) is let through only up to kAudioWindow ahead;
//     the rest is dropped and counted, so what arrives is live;
//   - the counts of what was let go (frame times put off while the output
//     was busy, audio dropped either way), for Stream::statistics;
//   - stops that complete within a bound even when the source hangs (a
//     source may name a descriptor for the stop to shut down);
//   - a delegate call when the stream ends by itself, none for a stop the
//     host asked for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec/serial_queue.h"
#include "platform/capture_service.h"
#include "platform/linux_capture/wake_fd.h"
#include "platform/media_codecs.h"
#include "platform/pulse/pulse_audio_capture.h"

namespace vesk::platform::linux_capture {

using Clock = std::chrono::steady_clock;

// The fastest a stream captures when the configuration sets no interval or a
// shorter one.
inline constexpr std::chrono::nanoseconds kShortestInterval{1'000'000'000 / 60};
// The largest width or height captured.
inline constexpr int kLargestSide = 16384;
// How much audio may be on its way to the output, or ahead of the clock.
inline constexpr std::chrono::milliseconds kAudioWindow{200};
// How long a stop waits for the capture thread to wind down by itself before
// it shuts the source's descriptor down.
inline constexpr std::chrono::milliseconds kStopGrace{300};

// The interval between frame times for a configured minimum frame interval.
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

// A pooled frame for a source to draw into: width x height BGRA pixels,
// bytesPerRow apart; fd is a descriptor of the frame's memory (for a server
// to write into it directly), or -1. capturedAt holds when the frame's image
// is taken (monotonic microseconds): the core sets it to the moment it asks
// for the frame, and a source that knows better (a compositor's own time of
// the copy) overwrites it.
struct FrameTarget {
  std::uint8_t* data = nullptr;
  std::size_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
  int fd = -1;
  std::int64_t* capturedAt = nullptr;
};

class StreamCore;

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
  // time (see FramePacer). A source that cannot tell says false.
  virtual bool hasChange() const { return false; }

  // Waits until `deadline` (or earlier, for work of the source's own), until
  // something arrives from the source's server, or until wakeFd becomes
  // readable (then *woken is set). An error ends the stream by itself.
  virtual std::optional<Error> wait(Clock::time_point deadline, int wakeFd, bool* woken) = 0;

  // Releases the connection and everything made on it. Nothing is delivered
  // any more and the audio has stopped.
  virtual void finish() = 0;
};

// Lets audio through at the pace it plays: blocks may come at most `window`
// ahead of the clock (a credit that grows with time, a little faster than
// real time so that a sound card's clock drift never drops a block, and is
// capped at the window). A backlog arriving at once after the process was
// stopped passes only up to the window.
class AudioPace {
 public:
  explicit AudioPace(std::chrono::nanoseconds window) : window_(window), credit_(window) {}
  // Whether a block of `duration` arriving at `now` is let through.
  bool admit(Clock::time_point now, std::chrono::nanoseconds duration);

 private:
  std::chrono::nanoseconds window_;
  std::chrono::nanoseconds credit_;
  std::optional<Clock::time_point> last_;
};

class ThreadedStream;

// The state a stream shares with its capture thread, so that the thread may
// outlive the stream object (a stream dropped from inside one of its own
// callbacks) without touching freed memory.
class StreamCore {
 public:
  StreamCore(const StreamConfiguration::Settings& settings, std::shared_ptr<StreamDelegate> delegate);
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  const StreamConfiguration::Settings& settings() const { return settings_; }

  // For CaptureSource::start: the descriptor a stop shuts down when the
  // thread has not wound down within kStopGrace (-1: none). The core forgets
  // it before the source finishes.
  void setStopCut(int fd);

  // For CaptureSource::start, right before it waits for a person: what the
  // stream's cancelStart calls from now on (once, on any thread, under the
  // core's lock, so it must not block) to make the wait give up. A cancel
  // that came earlier is not applied. The core forgets it when the source's
  // start returns.
  void setStartCancel(std::function<void()> cancel);

 private:
  friend class ThreadedStream;
  friend struct CaptureRun;
  friend std::shared_ptr<ThreadedStream> makeThreadedStream(const char*, const StreamConfiguration::Settings&,
                                                            std::shared_ptr<StreamDelegate>,
                                                            std::unique_ptr<CaptureSource>);

  void requestStop();
  void cancelStart();
  // The start has returned: cancelStart has nothing to give up any more.
  void endStart();
  // Waits until the capture thread is done or `grace` has passed; then, if
  // it is still not done, shuts the stop-cut descriptor down, which fails
  // any request the thread waits on so that it winds down at once.
  void awaitFinishOrCut(std::chrono::milliseconds grace);
  void markFinished();
  // Completes the stops asked for on the capture thread itself.
  void runDeferredStops();
  std::optional<Error> audioFailure();
  // Starts the audio capture when there is one; its blocks go to the audio
  // output while the stream delivers. The started capture (null without
  // audio), or why it would not start.
  Result<pulse::PulseAudioCapture*> startAudio();

  // The output of that type and its queue (null when none was added).
  struct Destination {
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<exec::SerialQueue> queue;
  };
  Destination destination(StreamOutputType type);
  // Hands a screen buffer to the screen output on its queue; one with an
  // image counts as in transit until its job starts.
  void deliverScreen(std::shared_ptr<SampleBuffer> buffer);
  bool screenInTransit() const { return screenInTransit_->load() > 0; }
  // Hands an audio block to the audio output on its queue, unless it would
  // put more than kAudioWindow in transit or ahead of the clock (then it is
  // dropped and counted).
  void deliverAudio(std::shared_ptr<SampleBuffer> buffer);
  StreamStatistics statistics() const;

  const StreamConfiguration::Settings settings_;
  const std::shared_ptr<StreamDelegate> delegate_;
  std::weak_ptr<ThreadedStream> stream_;  // set once, right after construction

  WakeFd wake_;
  std::atomic<bool> stopRequested_{false};
  // True while buffers may be handed to outputs; jobs already queued check it
  // when they run, so nothing reaches an output once a stop has completed.
  std::atomic<bool> delivering_{false};
  // Screen buffers posted whose jobs have not started yet; audio frames
  // likewise.
  const std::shared_ptr<std::atomic<std::int64_t>> screenInTransit_ = std::make_shared<std::atomic<std::int64_t>>(0);
  const std::shared_ptr<std::atomic<std::int64_t>> audioInTransit_ = std::make_shared<std::atomic<std::int64_t>>(0);
  // What was let go, for statistics(): frame intervals put off while the
  // output was busy (written by the capture thread), audio blocks dropped
  // behind the output or ahead of the clock and their sample frames
  // (written on the audio capture's thread).
  std::atomic<std::uint64_t> framesSkipped_{0};
  std::atomic<std::uint64_t> audioDroppedBehind_{0};
  std::atomic<std::uint64_t> audioDroppedAhead_{0};
  std::atomic<std::uint64_t> audioFramesDropped_{0};
  AudioPace audioPace_{kAudioWindow};  // used on the audio capture's thread only

  std::mutex mutex_;  // guards the members below
  std::shared_ptr<StreamOutput> screenOutput_;
  std::shared_ptr<exec::SerialQueue> screenQueue_;
  std::shared_ptr<StreamOutput> audioOutput_;
  std::shared_ptr<exec::SerialQueue> audioQueue_;
  std::optional<Error> audioFailure_;
  std::vector<CompletionWithError> deferredStops_;  // stop requests made on the capture thread itself
  int stopCut_ = -1;
  std::function<void()> startCancel_;
  bool startEnded_ = false;
  bool finished_ = false;
  std::condition_variable finishedChanged_;

  // Last, so it is destroyed (and its callbacks stopped) first.
  std::unique_ptr<pulse::PulseAudioCapture> audio_;
};

// The stream object of a threaded backend.
class ThreadedStream final : public Stream {
 public:
  ThreadedStream(std::shared_ptr<StreamCore> core, const char* threadName, std::unique_ptr<CaptureSource> source);
  ThreadedStream(const ThreadedStream&) = delete;
  ThreadedStream& operator=(const ThreadedStream&) = delete;
  ~ThreadedStream() override;

  // Screen: remembered. Audio: opens the audio capture now, so that a missing
  // audio server is reported here. Other types: an error.
  std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                       std::shared_ptr<exec::SerialQueue> queue) override;
  // Runs the capture on a thread of the stream's own, which completes with
  // the outcome of starting and then delivers frames.
  void startCapture(CompletionWithError completion) override;
  // Stops the capture thread and the audio (waiting for both, never for an
  // output queue), then completes.
  void stopCapture(CompletionWithError completion) override;
  // Hands the cancel to the source's start (CaptureSource::start).
  void cancelStart() override;

  // The core's counts: frame times put off while the output was busy, audio
  // dropped behind the output or ahead of the clock. Any thread.
  StreamStatistics statistics() const override { return core_->statistics(); }

  bool delivering() const { return core_->delivering_.load(); }

 private:
  const std::shared_ptr<StreamCore> core_;
  const char* const threadName_;
  std::mutex threadMutex_;                 // guards the members below
  std::unique_ptr<CaptureSource> source_;  // until the thread takes it
  std::thread thread_;
  std::thread::id captureThread_;  // kept after thread_ is moved out for joining
  bool started_ = false;
  std::mutex stopMutex_;  // one stopCapture at a time, so a second one completes after the first
};

// A stream over `source`, whose capture thread is called threadName.
std::shared_ptr<ThreadedStream> makeThreadedStream(const char* threadName,
                                                   const StreamConfiguration::Settings& settings,
                                                   std::shared_ptr<StreamDelegate> delegate,
                                                   std::unique_ptr<CaptureSource> source);

}  // namespace vesk::platform::linux_capture
