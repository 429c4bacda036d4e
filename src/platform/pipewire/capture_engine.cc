/*
 * Captures one monitor through a screen cast, either as a running stream or as a single still
 * image. A stream's thread runs CaptureLoop: start() opens the bus, the cast, the PipeWire video,
 * the frame pool and the audio in that order, loop() paces pictures out of the video into pool
 * frames, and finish() takes it all down on the same thread. Frames leave through deliver(), which
 * posts them to the output's own queue. The caller's side and the capture thread meet in
 * StreamShared, through its atomics, its wake descriptor and the fields used under its mutex. A
 * still image goes through the same bus, cast and video steps on the calling thread, without pool,
 * pacing or audio.
 */
#include "platform/pipewire/capture_engine.h"

#include <libyuv.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "exec/serial_queue.h"
#include "platform/linux_capture/frame_pool.h"
#include "platform/linux_capture/pixels.h"
#include "platform/linux_capture/threaded_stream.h"
#include "platform/linux_capture/wake_fd.h"
#include "platform/pipewire/mutter_screencast.h"
#include "platform/pipewire/pipewire_video.h"
#include "platform/pipewire/session_bus.h"
#include "platform/pulse/pulse_audio_capture.h"

namespace vesk::platform::pipewire {

namespace {

using linux_capture::FramePool;
using linux_capture::ThreadedStream;
using linux_capture::WakeFd;

// 16,666,666 ns, so no stream runs faster than 60 frames a second.
constexpr std::chrono::nanoseconds kShortestInterval{1'000'000'000 / 60};
constexpr std::chrono::milliseconds kBusTimeout{3000};
constexpr std::chrono::milliseconds kCastTimeout{5000};
constexpr std::chrono::milliseconds kFirstFrameTimeout{5000};
constexpr std::chrono::milliseconds kSignalInterval{500};  // how often the bus's signals are looked at
constexpr int kLargestSide = 16384;

// Turns value/timescale seconds into a frame interval between 1/60 s and one hour. For example,
// 1/30 gives 33,333,333 ns, while 1/120 would give 8,333,333 ns and is raised to
// kShortestInterval. A zero or negative part means no limit was set, so the shortest interval
// applies.
std::chrono::nanoseconds frameInterval(const MediaTime& t) {
  if (t.value <= 0 || t.timescale <= 0) return kShortestInterval;
  // Worked out in floating point, because value times a billion could overflow an integer. The
  // one-hour cap is tested before the cast back, which keeps the result within 64 bits.
  const long double ns = static_cast<long double>(t.value) * 1e9L / static_cast<long double>(t.timescale);
  if (ns >= 3600e9L) return std::chrono::hours(1);
  return std::max(kShortestInterval, std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

// The whole rate handed to PipeWire for an interval: 33,333,333 ns gives 30. An interval of 2 s
// divides to 0 and is raised to 1, so for such slow streams the pacing in loop() does the rest.
int framesPerSecond(std::chrono::nanoseconds interval) {
  return static_cast<int>(std::clamp<std::int64_t>(1'000'000'000 / std::max<std::int64_t>(1, interval.count()), 1, 60));
}

// Has to pass before anything is allocated or cast: the limit makes the later casts of width and
// height to int exact, and bounds one picture to 16384 x 16384 x 4 bytes, which is 1 GiB.
std::optional<Error> checkOutputSize(const StreamConfiguration::Settings& s) {
  if (s.width < 1 || s.height < 1 || s.width > kLargestSide || s.height > kLargestSide) {
    return Error{"cannot capture at " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                 ": width and height must be between 1 and " + std::to_string(kLargestSide)};
  }
  if (s.pixelFormat != kPixelFormat32BGRA) return Error{"only the 32-bit BGRA pixel format can be captured"};
  return std::nullopt;
}

Error monitorGoneError(const std::string& connector) {
  return Error{"display " + connector + " is no longer available"};
}

// Writes the frame's picture into dst (BGRA, dstWidth x dstHeight, opaque).
bool convertInto(const VideoFrame& frame, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int dstHeight) {
  // Scaling comes first and works for either channel order, since BGRA and RGBA both keep alpha in
  // the fourth byte. The swap below then touches only the pixels of the output size. On false, dst
  // may be partly written and must not be delivered.
  if (!linux_capture::scaleIntoOpaque(frame.view, dst, dstBytesPerRow, dstWidth, dstHeight, true)) return false;
  if (frame.order == PixelOrder::rgba) {
    // R, G, B, A in memory is libyuv's ABGR; swapping in place is per pixel.
    const auto stride = static_cast<int>(dstBytesPerRow);
    if (libyuv::ABGRToARGB(dst, stride, dst, stride, dstWidth, dstHeight) != 0) return false;
  }
  return true;
}

// The monitor's current connector in mutter's configuration, or an error.
std::optional<Error> findMonitor(BusConnection& bus, const std::string& connector) {
  auto monitors = readMonitors(bus, kBusTimeout);
  if (!monitors) return monitors.error();
  const bool there =
      std::any_of(monitors->begin(), monitors->end(), [&](const MutterMonitor& m) { return m.connector == connector; });
  if (!there) return monitorGoneError(connector);
  return std::nullopt;
}

// Owned BGRA pixels of a still image.
class StillImage final : public Image {
 public:
  // Rows are packed, width x 4 bytes apart with no padding; captureGnomeStill passes the same
  // stride to convertInto.
  StillImage(int width, int height)
      : width_(width),
        height_(height),
        bytes_(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height)) {}
  PixelView pixels() const override { return {bytes_.data(), width_, height_, static_cast<std::size_t>(width_) * 4}; }
  std::uint8_t* data() { return bytes_.data(); }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> bytes_;
};

class GnomeStream;

// What the stream object and its capture thread share. The const fields are set before the thread
// exists and need no lock; outputs, queues and audioFailure are read under the mutex.
struct StreamShared {
  StreamShared(SessionAddresses a, std::shared_ptr<const GnomeContentFilter> f, const StreamConfiguration::Settings& s,
               std::shared_ptr<StreamDelegate> d)
      : addresses(std::move(a)), filter(std::move(f)), settings(s), delegate(std::move(d)) {}

  const SessionAddresses addresses;
  const std::shared_ptr<const GnomeContentFilter> filter;
  const StreamConfiguration::Settings settings;
  const std::shared_ptr<StreamDelegate> delegate;
  // Weak because the stream itself holds this object; a strong pointer would make a cycle and
  // neither would be freed.
  std::weak_ptr<GnomeStream> stream;

  WakeFd wake;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> delivering{false};

  std::mutex mutex;
  std::shared_ptr<StreamOutput> screenOutput;
  std::shared_ptr<exec::SerialQueue> screenQueue;
  std::shared_ptr<StreamOutput> audioOutput;
  std::shared_ptr<exec::SerialQueue> audioQueue;
  std::optional<Error> audioFailure;
  // Left to runDeferredStops, which run() calls last on both of its paths, after finish() has
  // closed the capture.
  std::vector<CompletionWithError> deferredStops;

  std::unique_ptr<pulse::PulseAudioCapture> audio;

  // The flag is set before the signal. The other way round, the thread could wake, drain the
  // descriptor, find no stop and sleep again until its next timeout.
  void requestStop() {
    stopRequested.store(true);
    wake.signal();
  }
};

void runCapture(std::shared_ptr<StreamShared> shared, CompletionWithError completion);

class GnomeStream final : public ThreadedStream<StreamShared> {
 public:
  explicit GnomeStream(std::shared_ptr<StreamShared> shared)
      : ThreadedStream(std::move(shared), "vesk.gnome.cast", runCapture) {}
};

// Posts one buffer to the output's queue. The block holds the output and the buffer, so a pool
// frame stays in use until its block has gone, but it holds the stream only weakly, so a waiting
// block does not keep the stream alive.
void deliver(const std::shared_ptr<exec::SerialQueue>& queue, std::shared_ptr<StreamOutput> output,
             std::weak_ptr<GnomeStream> stream, std::shared_ptr<SampleBuffer> buffer, StreamOutputType type) {
  queue->post([output = std::move(output), stream = std::move(stream), buffer = std::move(buffer), type] {
    const auto strong = stream.lock();
    // Asked when the block runs, not when it is posted, so a buffer still queued when delivery is
    // turned off is dropped.
    if (!strong || !strong->delivering()) return;
    output->didOutputSampleBuffer(*strong, buffer, type);
  });
}

class CaptureLoop {
 public:
  explicit CaptureLoop(std::shared_ptr<StreamShared> shared) : sh_(std::move(shared)) {}

  // Calls completion exactly once, with the error of start() or with none. After a failed start
  // the resources are closed before the caller hears of it.
  void run(CompletionWithError completion) {
    auto failure = start();
    if (failure) {
      finish();
      completion(std::move(failure));
      linux_capture::runDeferredStops(*sh_);
      return;
    }
    // Set before completion, so that buffers arriving while the caller is being told are not
    // dropped by deliver().
    sh_->delivering.store(true);
    completion(std::nullopt);
    // Frees whatever the callback captured, which would otherwise live as long as the capture.
    completion = nullptr;

    auto error = loop();
    finish();
    // An error that comes up once a stop was requested is not reported: the caller asked for the
    // end and gets it through the stop.
    if (error && !sh_->stopRequested.load()) {
      if (const auto stream = sh_->stream.lock()) sh_->delegate->didStopWithError(*stream, *error);
    }
    linux_capture::runDeferredStops(*sh_);
  }

 private:
  const std::string& connector() const { return sh_->filter->display.connector; }

  // Each step needs the ones before it: the cast is made on the bus, and the video needs the
  // cast's node. On an error the members made so far stay set, and run() has finish() clear them.
  std::optional<Error> start() {
    if (auto bad = checkOutputSize(sh_->settings)) return bad;
    // Without this descriptor a stop could not interrupt the poll in loop().
    if (!sh_->wake.valid()) return Error{"cannot create the capture thread's wake-up descriptor"};
    auto bus = BusConnection::open(sh_->addresses.busAddress, kBusTimeout);
    if (!bus) return bus.error();
    bus_ = std::move(*bus);
    if (auto gone = findMonitor(*bus_, connector())) return gone;
    auto cast = MonitorCast::start(*bus_, connector(),
                                   sh_->settings.showsCursor ? CursorMode::embedded : CursorMode::hidden, kCastTimeout);
    if (!cast) return cast.error();
    cast_.emplace(std::move(*cast));
    interval_ = frameInterval(sh_->settings.minimumFrameInterval);
    PipeWireVideo::Options o;
    o.socketPath = sh_->addresses.pipewireSocket;
    o.nodeId = cast_->nodeId();
    o.maxFramesPerSecond = framesPerSecond(interval_);
    o.description = "display " + connector();
    auto video = PipeWireVideo::open(o);
    if (!video) return video.error();
    video_ = std::move(*video);
    // Between 1 and 64 frames: a queueDepth of 0 gives 1, and 200 gives 64. Clamped in 64 bits,
    // before the cast to int.
    const auto depth =
        static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(sh_->settings.queueDepth, 64)));
    pool_ = FramePool::create(depth, static_cast<int>(sh_->settings.width), static_cast<int>(sh_->settings.height));
    if (!pool_) return Error{"cannot allocate the frame buffers"};
    auto audio =
        linux_capture::startStreamAudio(*sh_, [](auto&&... args) { deliver(std::forward<decltype(args)>(args)...); });
    if (!audio) return audio.error();
    audioStarted_ = *audio;
    return std::nullopt;
  }

  // Each round takes in what PipeWire has, checks for failures, sends a picture if one is due, and
  // sleeps until a descriptor or a deadline wakes it. Returns none only after a stop request.
  std::optional<Error> loop() {
    auto nextFrame = Clock::now();  // the earliest time the next frame may go
    auto nextSignals = Clock::now() + kSignalInterval;
    while (!sh_->stopRequested.load()) {
      video_->dispatch();
      if (auto e = video_->failure()) return e;
      {
        const std::lock_guard lock(sh_->mutex);
        if (sh_->audioFailure) return sh_->audioFailure;
      }
      auto now = Clock::now();
      if (now >= nextSignals) {
        bus_->pump();
        if (cast_->closedByCompositor()) return Error{"the screen cast of display " + connector() + " ended"};
        nextSignals = now + kSignalInterval;
      }
      bool waiting = false;  // a picture is there but may not go yet
      if (video_->newest()) {
        if (now >= nextFrame) {
          if (send()) {
            // Counts from the planned time, so small delays do not add up: planned at 100 ms with
            // a 33 ms interval and sent at 105, the next may go at 133, not 138. After a long
            // still spell now is the later one, so missed intervals are not made up in a burst.
            nextFrame = std::max(now, nextFrame + interval_);
          } else {
            nextFrame = now + interval_;  // every frame is with the output: try again in one interval
            waiting = true;
          }
        } else {
          waiting = true;
        }
      }
      now = Clock::now();
      auto wakeAt = nextSignals;
      // The held picture has already been read from PipeWire, so its descriptor may stay quiet.
      // Without this deadline the picture could sit until the next look at the signals, up to 500
      // ms.
      if (waiting) wakeAt = std::min(wakeAt, nextFrame);
      // Rounded up: with 0.4 ms left, rounding down would poll with a timeout of 0 and spin until
      // the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(wakeAt - now, Clock::duration::zero()));
      pollfd fds[2] = {{video_->fd(), POLLIN, 0}, {sh_->wake.fd(), POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(ms.count()));
      // An undrained descriptor would stay readable and make each later poll return at once. A
      // signal that comes after the drain is kept for the next poll.
      if ((fds[1].revents & POLLIN) != 0) sh_->wake.drain();
    }
    return std::nullopt;
  }

  // Delivers the newest picture as a complete frame; false when no frame of
  // the pool is free (the picture stays for later).
  bool send() {
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<exec::SerialQueue> queue;
    {
      // Copied under the lock, so that scaling and posting run without it and an output removed
      // meanwhile stays alive for this frame.
      const std::lock_guard lock(sh_->mutex);
      output = sh_->screenOutput;
      queue = sh_->screenQueue;
    }
    const auto picture = video_->newest();
    if (!output || !queue) {
      // With no screen output the picture is dropped and counts as sent; otherwise an output added
      // later would first get an old picture.
      video_->release();
      return true;
    }
    const auto frame = pool_->acquire();
    if (!frame) return false;
    const bool ok = convertInto(*picture, frame->data, frame->bytesPerRow, pool_->width(), pool_->height());
    video_->release();
    if (!ok) {
      // The frame goes back unused and the picture is already released, so a failed conversion
      // costs one picture and is not tried again.
      pool_->giveBack(*frame);
      return true;
    }
    deliver(queue, std::move(output), sh_->stream, pool_->lend(*frame, FrameStatus::complete, true),
            StreamOutputType::screen);
    return true;
  }

  // Also runs after a start() that stopped halfway, so every step copes with a member that was
  // never set. Delivery is turned off first, which makes blocks still queued drop their buffers.
  void finish() {
    sh_->delivering.store(false);
    if (audioStarted_ != nullptr) audioStarted_->stop();
    video_.reset();
    cast_.reset();
    bus_.reset();  // on this thread, which made it
  }

  std::shared_ptr<StreamShared> sh_;
  std::unique_ptr<BusConnection> bus_;
  std::optional<MonitorCast> cast_;  // after bus_: ends before the connection
  std::unique_ptr<PipeWireVideo> video_;
  std::shared_ptr<FramePool> pool_;
  std::chrono::nanoseconds interval_{kShortestInterval};
  // Not owned here; stays null until start() has got through its last step.
  pulse::PulseAudioCapture* audioStarted_ = nullptr;
};

void runCapture(std::shared_ptr<StreamShared> shared, CompletionWithError completion) {
  CaptureLoop(std::move(shared)).run(std::move(completion));
}

}  // namespace

std::shared_ptr<Stream> makeGnomeStream(const SessionAddresses& addresses,
                                        std::shared_ptr<const GnomeContentFilter> filter,
                                        const StreamConfiguration::Settings& settings,
                                        std::shared_ptr<StreamDelegate> delegate) {
  auto shared = std::make_shared<StreamShared>(addresses, std::move(filter), settings, std::move(delegate));
  auto stream = std::make_shared<GnomeStream>(shared);
  // Can only be set once the stream exists, and must be set before the capture thread runs, which
  // locks it to deliver frames and report errors.
  shared->stream = stream;
  return stream;
}

Result<std::shared_ptr<const Image>> captureGnomeStill(const SessionAddresses& addresses,
                                                       const GnomeContentFilter& filter,
                                                       const StreamConfiguration::Settings& settings) {
  if (auto bad = checkOutputSize(settings)) return base::unexpected(*bad);
  const std::string& connector = filter.display.connector;
  auto bus = BusConnection::open(addresses.busAddress, kBusTimeout);
  if (!bus) return base::unexpected(bus.error());
  auto cast = MonitorCast::start(**bus, connector, settings.showsCursor ? CursorMode::embedded : CursorMode::hidden,
                                 kCastTimeout);
  if (!cast) return base::unexpected(cast.error());
  PipeWireVideo::Options o;
  o.socketPath = addresses.pipewireSocket;
  o.nodeId = cast->nodeId();
  // Only the first picture is used, so the configured frame interval plays no part.
  o.maxFramesPerSecond = 60;
  o.description = "display " + connector;
  auto video = PipeWireVideo::open(o);
  if (!video) return base::unexpected(video.error());
  // On false, failure() tells a broken stream from a plain timeout. On true, newest() holds a
  // picture, which the conversion below dereferences unchecked.
  if (!(*video)->waitForFrame(Clock::now() + kFirstFrameTimeout)) {
    if (auto f = (*video)->failure()) return base::unexpected(*f);
    return base::unexpected(Error{"mutter sent no picture of display " + connector + " in time"});
  }
  const auto width = static_cast<int>(settings.width);
  const auto height = static_cast<int>(settings.height);
  auto image = std::make_shared<StillImage>(width, height);
  if (!convertInto(*(*video)->newest(), image->data(), static_cast<std::size_t>(width) * 4, width, height)) {
    return base::unexpected(Error{"cannot scale the image"});
  }
  return std::shared_ptr<const Image>(std::move(image));
}

}  // namespace vesk::platform::pipewire
