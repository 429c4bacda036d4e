#include "platform/x11/capture_engine.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "exec/serial_queue.h"
#include "platform/linux_capture/frame_pool.h"
#include "platform/linux_capture/pixels.h"
#include "platform/linux_capture/threaded_stream.h"
#include "platform/linux_capture/wake_fd.h"
#include "platform/pulse/pulse_audio_capture.h"
#include "platform/x11/capture_cursor.h"
#include "platform/x11/capture_grabber.h"

namespace vesk::platform::x11 {

namespace {

using linux_capture::FramePool;
using linux_capture::runDeferredStops;
using linux_capture::scaleIntoOpaque;
using linux_capture::startStreamAudio;
using linux_capture::ThreadedStream;
using linux_capture::WakeFd;
using Clock = std::chrono::steady_clock;

// The fastest the engine captures when the configuration sets no interval or
// a shorter one.
constexpr std::chrono::nanoseconds kShortestInterval{1'000'000'000 / 60};
constexpr int kLargestSide = 16384;
// How long a stop waits for the capture thread to wind down by itself before
// it cuts the X connection: a server that no longer answers must not keep the
// stream from stopping.
constexpr std::chrono::milliseconds kStopGrace{300};

std::chrono::nanoseconds frameInterval(const MediaTime& t) {
  if (t.value <= 0 || t.timescale <= 0) return kShortestInterval;
  const long double ns = static_cast<long double>(t.value) * 1e9L / static_cast<long double>(t.timescale);
  if (ns >= 3600e9L) return std::chrono::hours(1);
  return std::max(kShortestInterval, std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

std::optional<Error> checkOutputSize(const StreamConfiguration::Settings& s) {
  if (s.width < 1 || s.height < 1 || s.width > kLargestSide || s.height > kLargestSide) {
    return Error{"cannot capture at " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                 ": width and height must be between 1 and " + std::to_string(kLargestSide)};
  }
  if (s.pixelFormat != kPixelFormat32BGRA) return Error{"only the 32-bit BGRA pixel format can be captured"};
  return std::nullopt;
}

// The X side of a capture: its own connection, the grabber and, when the
// pointer is shown, the cursor overlay. Destroyed in reverse order, so every
// resource is released before the connection closes.
struct XSession {
  Connection connection;
  std::unique_ptr<Grabber> grabber;
  std::optional<CursorOverlay> cursor;
};

Result<XSession> openSession(const std::string& displayName, const X11ContentFilter& filter, bool showsCursor,
                             const GrabberOptions& options) {
  auto connection = Connection::open(displayName.empty() ? nullptr : displayName.c_str());
  if (!connection) return base::unexpected(connection.error());
  auto grabber = Grabber::open(*connection, filter, options);
  if (!grabber) return base::unexpected(grabber.error());
  std::optional<CursorOverlay> cursor;
  if (showsCursor) cursor = CursorOverlay::open(connection->get(), connection->screen()->root);
  return XSession{std::move(*connection), std::move(*grabber), std::move(cursor)};
}

// Where the grabbed area goes in a frame of dstWidth x dstHeight that shows
// the whole source: all of it, but for a monitor reaching past the screen,
// whose part on the screen keeps its place and scale.
Grabber::Rect placementInFrame(const Grabber& grabber, int dstWidth, int dstHeight) {
  const Grabber::Rect source = grabber.sourceRect();
  const Grabber::Rect area = grabber.areaRect();
  if (area == source || source.width <= 0 || source.height <= 0) return Grabber::Rect{0, 0, dstWidth, dstHeight};
  auto scaled = [](int v, int to, int from) { return static_cast<int>(static_cast<std::int64_t>(v) * to / from); };
  const int left = scaled(area.x - source.x, dstWidth, source.width);
  const int top = scaled(area.y - source.y, dstHeight, source.height);
  const int right = scaled(area.x + area.width - source.x, dstWidth, source.width);
  const int bottom = scaled(area.y + area.height - source.y, dstHeight, source.height);
  return Grabber::Rect{left, top, right - left, bottom - top};
}

// Opaque black, for the part of a frame that no pixels of the screen reach.
void fillBlack(std::uint8_t* dst, std::size_t bytesPerRow, int width, int height) {
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * bytesPerRow);
    std::fill(row, row + width, 0xFF000000u);
  }
}

// Grabs once into `dst` (dstWidth x dstHeight), with the pointer when the
// session has a cursor overlay. False when there was nothing to grab. With
// the descriptor of dst's memory (fd >= 0), a grab at the frame's own size
// lands in dst directly.
bool grabInto(Grabber& grabber, CursorOverlay* cursor, std::uint8_t* dst, std::size_t bytesPerRow, int dstWidth,
              int dstHeight, bool* failedToScale, int fd = -1) {
  const bool whole = grabber.areaRect() == grabber.sourceRect();
  const Grabber::Target target{dst, dstWidth, dstHeight, bytesPerRow, fd};
  const auto view = grabber.grab(fd >= 0 && whole ? &target : nullptr);
  if (!view) return false;
  const Grabber::Rect place =
      whole ? Grabber::Rect{0, 0, dstWidth, dstHeight} : placementInFrame(grabber, dstWidth, dstHeight);
  if (!whole) fillBlack(dst, bytesPerRow, dstWidth, dstHeight);
  // A grab that landed in dst keeps the server's padding byte: setting it
  // would be one more pass over the whole frame (a sixth of the CPU at
  // 1440p), for a byte nobody reads. A scale sets it on its way.
  std::uint8_t* into = dst + static_cast<std::size_t>(place.y) * bytesPerRow + static_cast<std::size_t>(place.x) * 4;
  if (view->data != dst && place.width > 0 && place.height > 0 &&
      !scaleIntoOpaque(*view, into, bytesPerRow, place.width, place.height, grabber.opaque())) {
    *failedToScale = true;
    return false;
  }
  if (cursor != nullptr) cursor->draw(dst, bytesPerRow, dstWidth, dstHeight);
  return true;
}

// The pointer is placed over the whole source, which is what a frame shows.
bool updateCursor(const Grabber& g, CursorOverlay* cursor) {
  if (cursor == nullptr) return false;
  const Grabber::Rect source = g.sourceRect();
  return cursor->update(g.areaWindow(), source.x, source.y, source.width, source.height);
}

CursorOverlay* cursorOf(XSession& session) { return session.cursor ? &*session.cursor : nullptr; }

// Owned BGRA pixels of a still image.
class StillImage final : public Image {
 public:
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

class X11Stream;

// What the capture thread works with. Shared between the stream and its
// thread, so that the thread may outlive the stream object (a stream dropped
// from inside one of its own callbacks) without touching freed memory.
struct StreamShared {
  StreamShared(std::string name, std::shared_ptr<const X11ContentFilter> f, const StreamConfiguration::Settings& s,
               std::shared_ptr<StreamDelegate> d)
      : displayName(std::move(name)), filter(std::move(f)), settings(s), delegate(std::move(d)) {}

  const std::string displayName;
  const std::shared_ptr<const X11ContentFilter> filter;
  const StreamConfiguration::Settings settings;
  const std::shared_ptr<StreamDelegate> delegate;
  std::weak_ptr<X11Stream> stream;  // set once, right after construction

  WakeFd wake;
  std::atomic<bool> stopRequested{false};
  // True while buffers may be handed to outputs; jobs already queued check it
  // when they run, so nothing reaches an output once a stop has completed.
  std::atomic<bool> delivering{false};

  std::mutex mutex;  // guards the members below
  std::shared_ptr<StreamOutput> screenOutput;
  std::shared_ptr<exec::SerialQueue> screenQueue;
  std::shared_ptr<StreamOutput> audioOutput;
  std::shared_ptr<exec::SerialQueue> audioQueue;
  std::optional<Error> audioFailure;
  std::vector<CompletionWithError> deferredStops;  // stop requests made on the capture thread itself
  // The capture thread's X connection while it is open, and whether the
  // thread has done all its work.
  int connectionFd = -1;
  bool finished = false;
  std::condition_variable finishedChanged;

  // Last, so it is destroyed (and its callbacks stopped) first.
  std::unique_ptr<pulse::PulseAudioCapture> audio;

  void requestStop() {
    stopRequested.store(true);
    wake.signal();
  }

  // Waits until the capture thread is done or `grace` has passed; if it is
  // still not done, shuts the X connection's socket down, which fails any
  // request it is waiting on so that it winds down at once.
  void awaitFinishOrCut(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex);
    if (finishedChanged.wait_for(lock, grace, [this] { return finished; })) return;
    // Under the lock the descriptor cannot be closed (and its number reused)
    // meanwhile.
    if (connectionFd >= 0) ::shutdown(connectionFd, SHUT_RDWR);
  }
};

// The capture thread's body (below).
void runCapture(std::shared_ptr<StreamShared> shared, CompletionWithError completion);

class X11Stream final : public ThreadedStream<StreamShared> {
 public:
  explicit X11Stream(std::shared_ptr<StreamShared> shared)
      : ThreadedStream(std::move(shared), "vesk.x11.grab", runCapture) {}

 protected:
  // A server that stopped answering must not hold a stop up: after the grace
  // the capture thread's X connection is cut.
  void beforeJoin(StreamShared& shared) override { shared.awaitFinishOrCut(kStopGrace); }
};

// Counts a delivery from when it is posted until its job starts, or is
// dropped with its queue without running.
class InTransit {
 public:
  explicit InTransit(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { count_->fetch_add(1); }
  InTransit(const InTransit&) = delete;
  InTransit& operator=(const InTransit&) = delete;
  ~InTransit() { arrived(); }
  void arrived() {
    if (count_) std::exchange(count_, nullptr)->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// Hands a buffer to an output on its queue, unless the stream stopped (or
// went away) before the job ran. `inTransit`, when given, counts the buffer
// until its job starts.
void deliver(const std::shared_ptr<exec::SerialQueue>& queue, std::shared_ptr<StreamOutput> output,
             std::weak_ptr<X11Stream> stream, std::shared_ptr<SampleBuffer> buffer, StreamOutputType type,
             std::shared_ptr<std::atomic<int>> inTransit = nullptr) {
  auto transit = inTransit ? std::make_shared<InTransit>(std::move(inTransit)) : nullptr;
  queue->post([output = std::move(output), stream = std::move(stream), buffer = std::move(buffer), type,
               transit = std::move(transit)] {
    if (transit) transit->arrived();
    const auto strong = stream.lock();
    if (!strong || !strong->delivering()) return;
    output->didOutputSampleBuffer(*strong, buffer, type);
  });
}

// The capture thread: set-up, the paced loop, tear-down.
class CaptureLoop {
 public:
  explicit CaptureLoop(std::shared_ptr<StreamShared> shared) : sh_(std::move(shared)) {}

  void run(CompletionWithError completion) {
    // Whichever way this returns, a waiting stop learns that it is done.
    struct MarkFinished {
      StreamShared& sh;
      ~MarkFinished() {
        {
          const std::lock_guard lock(sh.mutex);
          sh.finished = true;
        }
        sh.finishedChanged.notify_all();
      }
    } markFinished{*sh_};
    auto failure = start();
    if (failure) {
      finish();
      completion(std::move(failure));
      runDeferredStops(*sh_);
      return;
    }
    sh_->delivering.store(true);
    completion(std::nullopt);
    completion = nullptr;  // drop what it holds on this thread now, not at the end

    auto error = loop();
    finish();
    // A stop the host asked for is no stop "by itself": no delegate then.
    if (error && !sh_->stopRequested.load()) {
      if (const auto stream = sh_->stream.lock()) sh_->delegate->didStopWithError(*stream, *error);
    }
    runDeferredStops(*sh_);
  }

 private:
  std::optional<Error> start() {
    if (auto bad = checkOutputSize(sh_->settings)) return bad;
    if (!sh_->wake.valid()) return Error{"cannot create the capture thread's wake-up descriptor"};
    auto session = openSession(sh_->displayName, *sh_->filter, sh_->settings.showsCursor, GrabberOptions{});
    if (!session) return session.error();
    session_.emplace(std::move(*session));
    {
      const std::lock_guard lock(sh_->mutex);
      sh_->connectionFd = xcb_get_file_descriptor(session_->connection.get());
    }
    const auto depth =
        static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(sh_->settings.queueDepth, 64)));
    pool_ = FramePool::create(depth, static_cast<int>(sh_->settings.width), static_cast<int>(sh_->settings.height));
    if (!pool_) return Error{"cannot allocate the frame buffers"};

    // Through the backend's own deliver, which knows its stream type.
    auto audio = startStreamAudio(*sh_, [](auto&&... args) { deliver(std::forward<decltype(args)>(args)...); });
    if (!audio) return audio.error();
    audioStarted_ = *audio;
    return std::nullopt;
  }

  // Runs until a stop is requested (none) or the capture fails (the error).
  std::optional<Error> loop() {
    const auto interval = frameInterval(sh_->settings.minimumFrameInterval);
    xcb_connection_t* c = session_->connection.get();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {sh_->wake.fd(), POLLIN, 0}};
    auto next = Clock::now();
    while (!sh_->stopRequested.load()) {
      if (auto error = handleEvents()) return error;
      const auto now = Clock::now();
      if (now >= next) {
        tick();
        if (auto error = session_->grabber->failure()) return error;
        // Measured from this tick, so that frames are never closer than the
        // interval even when a wake-up came late.
        next = now + interval;
        continue;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
      const timespec timeout{static_cast<std::time_t>(wait.count() / 1'000'000'000),
                             static_cast<long>(wait.count() % 1'000'000'000)};
      fds[0].revents = fds[1].revents = 0;
      if (::ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) {
        return Error{"the capture thread cannot wait for the X server"};
      }
      if (fds[1].revents != 0) sh_->wake.drain();
    }
    return std::nullopt;
  }

  std::optional<Error> handleEvents() {
    xcb_connection_t* c = session_->connection.get();
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      const Reply<xcb_generic_event_t> event(raw);
      if (!session_->grabber->handleEvent(*event) && session_->cursor) session_->cursor->handleEvent(*event);
    }
    if (xcb_connection_has_error(c) != 0) return connectionLostError();
    if (auto error = session_->grabber->failure()) return error;
    const std::lock_guard lock(sh_->mutex);
    return sh_->audioFailure;
  }

  // One frame time: deliver a complete frame when something changed, an idle
  // one when nothing did, a suspended one when there is nothing to see; skip
  // when every buffer is still with the output, or the last one has not
  // reached it yet.
  void tick() {
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<exec::SerialQueue> queue;
    {
      const std::lock_guard lock(sh_->mutex);
      output = sh_->screenOutput;
      queue = sh_->screenQueue;
    }
    if (!output || !queue) return;
    // The last frame is still waiting on the queue: the output is busy with
    // an earlier one, and a frame now would only wait behind it, in memory.
    if (screenInTransit_->load() > 0) return;
    const auto frame = pool_->acquire();
    if (!frame) return;

    Grabber& grabber = *session_->grabber;
    FrameStatus status = FrameStatus::suspended;
    bool withImage = false;
    if (grabber.available()) {
      const bool cursorChanged = updateCursor(grabber, cursorOf(*session_));
      if (!firstFrame_ && !grabber.changed() && !cursorChanged) {
        status = FrameStatus::idle;
      } else {
        bool scaleFailed = false;
        if (grabInto(grabber, cursorOf(*session_), frame->data, frame->bytesPerRow, pool_->width(), pool_->height(),
                     &scaleFailed, frame->fd)) {
          status = FrameStatus::complete;
          withImage = true;
          firstFrame_ = false;
        } else if (grabber.failure() || scaleFailed) {
          pool_->giveBack(*frame);
          return;
        }
      }
    }
    deliver(queue, std::move(output), sh_->stream, pool_->lend(*frame, status, withImage), StreamOutputType::screen,
            screenInTransit_);
  }

  // Stops delivering and audio, and closes the X connection.
  void finish() {
    sh_->delivering.store(false);
    if (audioStarted_ != nullptr) audioStarted_->stop();
    {
      const std::lock_guard lock(sh_->mutex);
      sh_->connectionFd = -1;
    }
    session_.reset();
  }

  std::shared_ptr<StreamShared> sh_;
  std::optional<XSession> session_;
  std::shared_ptr<FramePool> pool_;
  pulse::PulseAudioCapture* audioStarted_ = nullptr;
  bool firstFrame_ = true;
  // Screen buffers posted whose jobs have not started yet.
  std::shared_ptr<std::atomic<int>> screenInTransit_ = std::make_shared<std::atomic<int>>(0);
};

void runCapture(std::shared_ptr<StreamShared> shared, CompletionWithError completion) {
  CaptureLoop(std::move(shared)).run(std::move(completion));
}

}  // namespace

std::shared_ptr<Stream> makeX11Stream(std::string displayName, std::shared_ptr<const X11ContentFilter> filter,
                                      const StreamConfiguration::Settings& settings,
                                      std::shared_ptr<StreamDelegate> delegate) {
  auto shared =
      std::make_shared<StreamShared>(std::move(displayName), std::move(filter), settings, std::move(delegate));
  auto stream = std::make_shared<X11Stream>(shared);
  shared->stream = stream;
  return stream;
}

namespace {

// A still image through an open grabber (and the cursor overlay, when the
// pointer is shown).
Result<std::shared_ptr<const Image>> grabStill(Grabber& grabber, CursorOverlay* cursor, const X11ContentFilter& filter,
                                               const StreamConfiguration::Settings& settings) {
  const auto width = static_cast<int>(settings.width);
  const auto height = static_cast<int>(settings.height);
  auto image = std::make_shared<StillImage>(width, height);
  updateCursor(grabber, cursor);
  bool scaleFailed = false;
  if (!grabInto(grabber, cursor, image->data(), static_cast<std::size_t>(width) * 4, width, height, &scaleFailed)) {
    if (auto error = grabber.failure()) return base::unexpected(*error);
    if (scaleFailed) return base::unexpected(Error{"cannot scale the image"});
    if (filter.kind == X11ContentFilter::Kind::window) {
      return base::unexpected(Error{"window " + std::to_string(filter.window.windowID) + " is not on screen"});
    }
    return base::unexpected(Error{"the display has nothing to capture"});
  }
  return std::shared_ptr<const Image>(std::move(image));
}

// One read: no shared memory to set up, no change tracking, no events.
constexpr GrabberOptions kStillOptions{false, false, false};

}  // namespace

Result<std::shared_ptr<const Image>> captureStillImage(const std::string& displayName, const X11ContentFilter& filter,
                                                       const StreamConfiguration::Settings& settings) {
  if (auto bad = checkOutputSize(settings)) return base::unexpected(*bad);
  auto session = openSession(displayName, filter, settings.showsCursor, kStillOptions);
  if (!session) return base::unexpected(session.error());
  return grabStill(*session->grabber, cursorOf(*session), filter, settings);
}

Result<std::shared_ptr<const Image>> captureStillImage(const Connection& connection, const X11ContentFilter& filter,
                                                       const StreamConfiguration::Settings& settings) {
  if (auto bad = checkOutputSize(settings)) return base::unexpected(*bad);
  auto grabber = Grabber::open(connection, filter, kStillOptions);
  if (!grabber) return base::unexpected(grabber.error());
  return grabStill(**grabber, nullptr, filter, settings);
}

}  // namespace vesk::platform::x11
