#pragma once

// How the capture core runs the streams of every Linux backend whose capture
// runs on a thread of its own (X11, Wayland, PipeWire): the stream object
// (outputs, the audio capture, start, stop, destruction), the state it
// shares with its thread, delivery to the outputs with its in-transit
// accounting, and the thread's run (the paced loop, FramePacer). A backend
// reads capture_source.h only; this is the core's own, and its tests'.
//
// Audio is bounded in transit: at most kAudioWindow of audio waits for the
// output, and audio that arrives faster than it plays (a backlog, after the
// process was stopped) is let through only up to kAudioWindow ahead; the
// rest is dropped and counted, so what arrives is live.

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
#include "platform/capture_core/audio_source.h"
#include "platform/capture_core/capture_source.h"
#include "platform/capture_core/wake_fd.h"
#include "platform/capture_service.h"

namespace vesk::platform::capture_core {

// How much audio may be on its way to the output, or ahead of the clock.
inline constexpr std::chrono::milliseconds kAudioWindow{200};
// How long a stop waits for the capture thread to wind down by itself before
// it shuts the source's descriptor down.
inline constexpr std::chrono::milliseconds kStopGrace{300};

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
class StreamState final : public StreamCore {
 public:
  StreamState(const StreamConfiguration::Settings& settings, std::shared_ptr<StreamDelegate> delegate,
              std::shared_ptr<const AudioSource> audioSource);
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  const StreamConfiguration::Settings& settings() const override { return settings_; }
  // The core forgets the stop cut before the source finishes, and a stop
  // shuts it down after kStopGrace.
  void setStopCut(int fd) override;
  void setStartCancel(std::function<void()> cancel) override;

 private:
  friend class ThreadedStream;
  friend struct CaptureRun;
  friend std::shared_ptr<Stream> makeThreadedStream(const char*, const StreamConfiguration::Settings&,
                                                    std::shared_ptr<StreamDelegate>, std::unique_ptr<CaptureSource>,
                                                    std::shared_ptr<const AudioSource>);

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
  Result<AudioCapture*> startAudio();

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
  const std::shared_ptr<const AudioSource> audioSource_;  // what an audio output records through
  std::weak_ptr<ThreadedStream> stream_;                  // set once, right after construction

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
  std::unique_ptr<AudioCapture> audio_;
};

// The stream object of a threaded backend.
class ThreadedStream final : public Stream {
 public:
  ThreadedStream(std::shared_ptr<StreamState> core, const char* threadName, std::unique_ptr<CaptureSource> source);
  ThreadedStream(const ThreadedStream&) = delete;
  ThreadedStream& operator=(const ThreadedStream&) = delete;
  ~ThreadedStream() override;

  // Screen: remembered. Audio: opens the audio capture through the stream's
  // AudioSource now, so that a missing audio server is reported here. Other
  // types: an error.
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
  const std::shared_ptr<StreamState> core_;
  const char* const threadName_;
  std::mutex threadMutex_;                 // guards the members below
  std::unique_ptr<CaptureSource> source_;  // until the thread takes it
  std::thread thread_;
  std::thread::id captureThread_;  // kept after thread_ is moved out for joining
  bool started_ = false;
  std::mutex stopMutex_;  // one stopCapture at a time, so a second one completes after the first
};

}  // namespace vesk::platform::capture_core
