#include "platform/wayland/capture_engine.h"

#include <libyuv.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "exec/serial_queue.h"
#include "platform/linux_capture/frame_pool.h"
#include "platform/linux_capture/threaded_stream.h"
#include "platform/linux_capture/wake_fd.h"
#include "platform/pulse/pulse_audio_capture.h"
#include "platform/wayland/sway_ipc.h"

namespace vesk::platform::wayland {

namespace {

using linux_capture::FramePool;
using linux_capture::runDeferredStops;
using linux_capture::startStreamAudio;
using linux_capture::ThreadedStream;
using linux_capture::WakeFd;

constexpr std::chrono::nanoseconds kShortestInterval{1'000'000'000 / 60};
constexpr std::chrono::milliseconds kGeometryInterval{200};  // how often a window's place is read again
constexpr std::chrono::milliseconds kConnectTimeout{3000};
constexpr std::chrono::milliseconds kIpcTimeout{1000};
constexpr std::chrono::milliseconds kStillTimeout{3000};
constexpr int kLargestSide = 16384;
constexpr std::chrono::milliseconds kFirstDamageWait{250};
constexpr int kFailuresInARow = 5;  // screen copies that may fail in a row before the stream gives up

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

Error outputGoneError(const std::string& name) { return Error{"display " + name + " is no longer available"}; }

Error windowClosedError(std::uint32_t id) { return Error{"window " + std::to_string(id) + " was closed"}; }

// A part of a copied image: `rows` rows of `view`, or the whole of it.
struct SourceArea {
  PixelView view;
  bool bottomUp = false;
  bool opaque = true;
};

// The pixels of `box` (output logical coordinates) inside a copy of the whole
// output whose logical size is pointW x pointH. None when nothing is left.
std::optional<SourceArea> cropToBox(const ScreencopyFrame& frame, std::int32_t pointW, std::int32_t pointH,
                                    const Box& box) {
  const PixelView all = frame.pixels();
  if (all.data == nullptr || pointW <= 0 || pointH <= 0) return std::nullopt;
  const double sx = static_cast<double>(all.width) / pointW;
  const double sy = static_cast<double>(all.height) / pointH;
  const int x0 = std::clamp(static_cast<int>(std::lround(box.x * sx)), 0, all.width);
  const int y0 = std::clamp(static_cast<int>(std::lround(box.y * sy)), 0, all.height);
  const int x1 = std::clamp(static_cast<int>(std::lround((box.x + box.width) * sx)), 0, all.width);
  const int y1 = std::clamp(static_cast<int>(std::lround((box.y + box.height) * sy)), 0, all.height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  // Bottom-up rows: the top row of the box is further down in memory.
  const int firstRow = frame.bottomUp() ? all.height - y1 : y0;
  const std::uint8_t* start = all.data + static_cast<std::size_t>(firstRow) * all.bytesPerRow + std::size_t{4} * x0;
  return SourceArea{PixelView{start, x1 - x0, y1 - y0, all.bytesPerRow}, frame.bottomUp(), frame.opaque()};
}

// Writes the source into dst at dstWidth x dstHeight: a copy when the sizes
// match, else one scaling pass (box filter down, bilinear up); rows put top
// to bottom; padding bytes made opaque.
bool scaleInto(const SourceArea& src, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth, int dstHeight) {
  const auto stride = static_cast<int>(src.view.bytesPerRow);
  const auto dstStride = static_cast<int>(dstBytesPerRow);
  // libyuv reads a negative height as "rows bottom-up".
  const int height = src.bottomUp ? -src.view.height : src.view.height;
  int r;
  if (src.view.width == dstWidth && src.view.height == dstHeight) {
    r = libyuv::ARGBCopy(src.view.data, stride, dst, dstStride, dstWidth, height);
  } else {
    const bool down = dstWidth <= src.view.width && dstHeight <= src.view.height;
    r = libyuv::ARGBScale(src.view.data, stride, src.view.width, height, dst, dstStride, dstWidth, dstHeight,
                          down ? libyuv::kFilterBox : libyuv::kFilterBilinear);
  }
  if (r != 0) return false;
  if (src.opaque) {
    for (int y = 0; y < dstHeight; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * dstBytesPerRow);
      for (int x = 0; x < dstWidth; ++x) row[x] |= 0xff000000u;  // B, G, R, A in memory: A is the top byte
    }
  }
  return true;
}

// The box of `output` that shows `rect` (layout coordinates), clipped to the
// output; none when nothing of it is there.
std::optional<Box> boxOnOutput(const Output& output, const Rect& rect) {
  const double left = std::max(rect.x, static_cast<double>(output.x));
  const double top = std::max(rect.y, static_cast<double>(output.y));
  const double right = std::min(rect.x + rect.width, static_cast<double>(output.x) + output.pointWidth());
  const double bottom = std::min(rect.y + rect.height, static_cast<double>(output.y) + output.pointHeight());
  if (right - left < 1 || bottom - top < 1) return std::nullopt;
  const auto x = static_cast<std::int32_t>(std::floor(left)) - output.x;
  const auto y = static_cast<std::int32_t>(std::floor(top)) - output.y;
  return Box{x, y, static_cast<std::int32_t>(std::ceil(right)) - output.x - x,
             static_cast<std::int32_t>(std::ceil(bottom)) - output.y - y};
}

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

class WaylandStream;

// What the capture thread works with, shared between the stream and its
// thread so that the thread may outlive the stream object (a stream dropped
// from inside one of its own callbacks) without touching freed memory.
struct StreamShared {
  StreamShared(std::string name, std::shared_ptr<const WaylandContentFilter> f, const StreamConfiguration::Settings& s,
               std::shared_ptr<StreamDelegate> d)
      : socketName(std::move(name)), filter(std::move(f)), settings(s), delegate(std::move(d)) {}

  const std::string socketName;
  const std::shared_ptr<const WaylandContentFilter> filter;
  const StreamConfiguration::Settings settings;
  const std::shared_ptr<StreamDelegate> delegate;
  std::weak_ptr<WaylandStream> stream;  // set once, right after construction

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

  // Last, so it is destroyed (and its callbacks stopped) first.
  std::unique_ptr<pulse::PulseAudioCapture> audio;

  void requestStop() {
    stopRequested.store(true);
    wake.signal();
  }
};

// The capture thread's body (below).
void runCapture(std::shared_ptr<StreamShared> shared, CompletionWithError completion);

class WaylandStream final : public ThreadedStream<StreamShared> {
 public:
  explicit WaylandStream(std::shared_ptr<StreamShared> shared)
      : ThreadedStream(std::move(shared), "vesk.wl.grab", runCapture) {}
};

// Hands a buffer to an output on its queue, unless the stream stopped (or
// went away) before the job ran.
void deliver(const std::shared_ptr<exec::SerialQueue>& queue, std::shared_ptr<StreamOutput> output,
             std::weak_ptr<WaylandStream> stream, std::shared_ptr<SampleBuffer> buffer, StreamOutputType type) {
  queue->post([output = std::move(output), stream = std::move(stream), buffer = std::move(buffer), type] {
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
    auto failure = start();
    if (failure) {
      finish();
      completion(std::move(failure));
      runDeferredStops(*sh_);
      return;
    }
    sh_->delivering.store(true);
    completion(std::nullopt);
    completion = nullptr;

    auto error = loop();
    finish();
    // A stop the host asked for is no stop "by itself": no delegate then.
    if (error && !sh_->stopRequested.load()) {
      if (const auto stream = sh_->stream.lock()) sh_->delegate->didStopWithError(*stream, *error);
    }
    runDeferredStops(*sh_);
  }

 private:
  bool isWindow() const { return sh_->filter->kind == WaylandContentFilter::Kind::window; }

  std::optional<Error> start() {
    if (auto bad = checkOutputSize(sh_->settings)) return bad;
    if (!sh_->wake.valid()) return Error{"cannot create the capture thread's wake-up descriptor"};
    auto connection = Connection::open(sh_->socketName, kConnectTimeout);
    if (!connection) return connection.error();
    connection_ = std::move(*connection);
    if (connection_->screencopy() == nullptr) return noScreencopyError(*connection_);
    if (isWindow()) {
      if (auto e = readWindowPlace()) return e;
    } else {
      if (connection_->findOutput(sh_->filter->display.name) == nullptr) {
        return outputGoneError(sh_->filter->display.name);
      }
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

  // Reads where the window is now. An error when it is gone; an unreachable
  // IPC socket counts as gone only when the compositor is gone too, or after
  // it failed for a while.
  std::optional<Error> readWindowPlace() {
    const auto& w = sh_->filter->window;
    auto windows = querySwayWindows(sh_->filter->swaySocket, kIpcTimeout);
    if (!windows) {
      if (auto f = connection_->failure()) return f;
      if (++ipcFailures_ >= kFailuresInARow) return windows.error();
      return std::nullopt;
    }
    ipcFailures_ = 0;
    const auto it =
        std::find_if(windows->begin(), windows->end(), [&](const SwayWindow& s) { return s.id == w.windowID; });
    if (it == windows->end()) return windowClosedError(w.windowID);
    windowVisible_ = it->visible;
    windowRect_ = it->rect;
    windowOutput_ = it->outputName;
    return std::nullopt;
  }

  // What to copy now: the output and the box of it (none: all of it). False
  // when there is nothing to see (suspended).
  bool currentSource(Output** output, std::optional<Box>* box) {
    if (!isWindow()) {
      *output = connection_->findOutput(sh_->filter->display.name);
      box->reset();
      return *output != nullptr;
    }
    if (!windowVisible_) return false;
    *output = connection_->findOutput(windowOutput_);
    if (*output == nullptr) return false;
    *box = boxOnOutput(**output, windowRect_);
    return box->has_value();
  }

  // Asks for the next copy of the current source; drops the one pending.
  void requestCopy(bool withDamage) {
    copy_.reset();
    Output* output = nullptr;
    std::optional<Box> box;
    if (!currentSource(&output, &box)) {
      sourceShown_ = false;
      return;
    }
    sourceShown_ = true;
    copyOutput_ = output->name;
    copyBox_ = box;
    copy_ = ScreencopyFrame::request(*connection_, *output, sh_->settings.showsCursor, box, withDamage, buffer_);
    copyRequested_ = Clock::now();
  }

  // Whether the source moved, changed size or came into or out of view
  // since the pending copy was asked for.
  bool sourceChanged() {
    Output* output = nullptr;
    std::optional<Box> box;
    const bool shown = currentSource(&output, &box);
    if (shown != sourceShown_) return true;
    if (!shown) return false;
    return output->name != copyOutput_ || box != copyBox_;
  }

  // Runs until a stop is requested (none) or the capture fails (the error).
  std::optional<Error> loop() {
    const auto interval = frameInterval(sh_->settings.minimumFrameInterval);
    auto next = Clock::now();
    auto nextPlace = next + kGeometryInterval;
    // Damage tracking starts with the whole output, so even the first copy
    // can wait for damage; copying plainly first would send the same image
    // twice.
    requestCopy(true);
    while (!sh_->stopRequested.load()) {
      if (auto e = connection_->failure()) return e;
      {
        const std::lock_guard lock(sh_->mutex);
        if (sh_->audioFailure) return sh_->audioFailure;
      }
      if (!isWindow() && connection_->findOutput(sh_->filter->display.name) == nullptr) {
        return outputGoneError(sh_->filter->display.name);
      }
      auto now = Clock::now();
      if (isWindow() && now >= nextPlace) {
        if (auto e = readWindowPlace()) return e;
        nextPlace = Clock::now() + kGeometryInterval;
        if (sourceChanged()) requestCopy(false);  // a new place: a whole new image, not a damaged one
      }
      if (copy_ && copy_->state() == ScreencopyFrame::State::failed) {
        if (++copyFailures_ >= kFailuresInARow) return copy_->error().value_or(Error{"screen copies keep failing"});
        requestCopy(false);
      } else if (!copy_ && sourceShown_ != currentSourceShown()) {
        requestCopy(false);
      } else if (firstFrame_ && copy_ && copy_->withDamage() && copy_->state() != ScreencopyFrame::State::ready &&
                 Clock::now() - copyRequested_ > kFirstDamageWait) {
        // A compositor that starts this client's damage empty would never
        // answer on a static screen: the first image then comes by plain copy.
        requestCopy(false);
      }
      now = Clock::now();
      if (now >= next) next = tick(now, interval);
      now = Clock::now();
      auto deadline = next > now ? next : now + interval;
      if (isWindow()) deadline = std::min(deadline, nextPlace);
      bool woken = false;
      if (auto e = connection_->dispatchOnce(deadline, sh_->wake.fd(), &woken)) return e;
      if (woken) sh_->wake.drain();
    }
    return std::nullopt;
  }

  bool currentSourceShown() {
    Output* output = nullptr;
    std::optional<Box> box;
    return currentSource(&output, &box);
  }

  // One frame time; returns when the next one is.
  Clock::time_point tick(Clock::time_point now, std::chrono::nanoseconds interval) {
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<exec::SerialQueue> queue;
    {
      const std::lock_guard lock(sh_->mutex);
      output = sh_->screenOutput;
      queue = sh_->screenQueue;
    }
    if (!output || !queue) return now + interval;
    const bool ready = copy_ && copy_->state() == ScreencopyFrame::State::ready;
    if (!ready && sourceShown_ && firstFrame_) return now;  // the first image is on its way: send it when it comes
    const auto frame = pool_->acquire();
    if (!frame) return now + interval;  // every buffer is with the output: skip this frame time

    if (!sourceShown_) {
      deliver(queue, std::move(output), sh_->stream, pool_->lend(*frame, FrameStatus::suspended, false),
              StreamOutputType::screen);
      return now + interval;
    }
    if (!ready) {
      deliver(queue, std::move(output), sh_->stream, pool_->lend(*frame, FrameStatus::idle, false),
              StreamOutputType::screen);
      return now + interval;
    }
    const PixelView view = copy_->pixels();
    const SourceArea area{view, copy_->bottomUp(), copy_->opaque()};
    if (!scaleInto(area, frame->data, frame->bytesPerRow, pool_->width(), pool_->height())) {
      pool_->giveBack(*frame);
      requestCopy(false);
      return now + interval;
    }
    copyFailures_ = 0;
    firstFrame_ = false;
    deliver(queue, std::move(output), sh_->stream, pool_->lend(*frame, FrameStatus::complete, true),
            StreamOutputType::screen);
    // The buffer is free again: ask for the next change at once, so that it
    // is there by the next frame time.
    requestCopy(true);
    return now + interval;
  }

  // Stops delivering and audio, and closes the compositor connection.
  void finish() {
    sh_->delivering.store(false);
    if (audioStarted_ != nullptr) audioStarted_->stop();
    copy_.reset();
    buffer_ = ShmBuffer();
    connection_.reset();
  }

  std::shared_ptr<StreamShared> sh_;
  std::unique_ptr<Connection> connection_;
  ShmBuffer buffer_;  // before copy_: the pending copy writes into it
  std::unique_ptr<ScreencopyFrame> copy_;
  Clock::time_point copyRequested_;
  std::string copyOutput_;
  std::optional<Box> copyBox_;
  bool sourceShown_ = false;
  std::shared_ptr<FramePool> pool_;
  pulse::PulseAudioCapture* audioStarted_ = nullptr;
  bool firstFrame_ = true;
  int copyFailures_ = 0;
  int ipcFailures_ = 0;
  // The window's place, as sway last told it.
  bool windowVisible_ = false;
  Rect windowRect_;
  std::string windowOutput_;
};

void runCapture(std::shared_ptr<StreamShared> shared, CompletionWithError completion) {
  CaptureLoop(std::move(shared)).run(std::move(completion));
}

}  // namespace

std::shared_ptr<Stream> makeWaylandStream(std::string socketName, std::shared_ptr<const WaylandContentFilter> filter,
                                          const StreamConfiguration::Settings& settings,
                                          std::shared_ptr<StreamDelegate> delegate) {
  auto shared = std::make_shared<StreamShared>(std::move(socketName), std::move(filter), settings, std::move(delegate));
  auto stream = std::make_shared<WaylandStream>(shared);
  shared->stream = stream;
  return stream;
}

OutputSnapshots::~OutputSnapshots() = default;

Result<const OutputSnapshots::Snapshot*> OutputSnapshots::snapshotOf(Output& output, bool cursor) {
  auto& slot = snapshots_[{output.name, cursor}];
  if (slot) {
    if (slot->frame->state() == ScreencopyFrame::State::ready) return static_cast<const Snapshot*>(slot.get());
    return base::unexpected(slot->frame->error().value_or(Error{"the screen copy failed"}));
  }
  slot = std::make_unique<Snapshot>();
  slot->frame = ScreencopyFrame::request(connection_, output, cursor, std::nullopt, false, slot->buffer);
  const auto deadline = Clock::now() + kStillTimeout;
  for (;;) {
    const auto state = slot->frame->state();
    if (state == ScreencopyFrame::State::ready) return static_cast<const Snapshot*>(slot.get());
    if (state == ScreencopyFrame::State::failed) {
      return base::unexpected(slot->frame->error().value_or(Error{"the screen copy failed"}));
    }
    if (Clock::now() >= deadline) {
      snapshots_.erase({output.name, cursor});
      return base::unexpected(Error{"the Wayland compositor did not copy display " + output.name + " in time"});
    }
    if (auto e = connection_.dispatchOnce(deadline)) {
      snapshots_.erase({output.name, cursor});
      return base::unexpected(*e);
    }
  }
}

Result<std::shared_ptr<const Image>> OutputSnapshots::capture(const WaylandContentFilter& filter,
                                                              const StreamConfiguration::Settings& settings) {
  if (auto bad = checkOutputSize(settings)) return base::unexpected(*bad);
  if (connection_.screencopy() == nullptr) return base::unexpected(noScreencopyError(connection_));
  const bool window = filter.kind == WaylandContentFilter::Kind::window;
  const std::string& outputName = window ? filter.window.outputName : filter.display.name;
  Output* output = connection_.findOutput(outputName);
  if (output == nullptr) {
    if (window)
      return base::unexpected(Error{"window " + std::to_string(filter.window.windowID) + " is not on screen"});
    return base::unexpected(outputGoneError(outputName));
  }
  Box box{0, 0, output->pointWidth(), output->pointHeight()};
  if (window) {
    const auto onOutput = boxOnOutput(*output, filter.window.frame);
    if (!onOutput || !filter.window.isOnScreen) {
      return base::unexpected(Error{"window " + std::to_string(filter.window.windowID) + " is not on screen"});
    }
    box = *onOutput;
  }
  auto snapshot = snapshotOf(*output, settings.showsCursor);
  if (!snapshot) return base::unexpected(snapshot.error());
  const auto area = cropToBox(*(*snapshot)->frame, output->pointWidth(), output->pointHeight(), box);
  if (!area) return base::unexpected(Error{"the display has nothing to capture"});
  const auto width = static_cast<int>(settings.width);
  const auto height = static_cast<int>(settings.height);
  auto image = std::make_shared<StillImage>(width, height);
  if (!scaleInto(*area, image->data(), static_cast<std::size_t>(width) * 4, width, height)) {
    return base::unexpected(Error{"cannot scale the image"});
  }
  return std::shared_ptr<const Image>(std::move(image));
}

}  // namespace vesk::platform::wayland
