#include "platform/wayland/wayland_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture_core/capture_source.h"
#include "platform/capture_core/pixels.h"
#include "platform/wayland/copied_image.h"
#include "platform/wayland/image_copy_stream.h"
#include "platform/wayland/sway_ipc.h"

namespace vesk::platform::wayland {

namespace {

using capture_core::CaptureSource;
using capture_core::checkOutputSize;
using capture_core::FrameKind;
using capture_core::FrameTarget;
using capture_core::StillImage;
using capture_core::StreamCore;

constexpr std::chrono::milliseconds kGeometryInterval{200};  // how often a window's place is read again
constexpr std::chrono::milliseconds kConnectTimeout{3000};
constexpr std::chrono::milliseconds kIpcTimeout{1000};
constexpr std::chrono::milliseconds kStillTimeout{3000};
constexpr std::chrono::milliseconds kFirstDamageWait{250};
constexpr int kFailuresInARow = 5;  // screen copies that may fail in a row before the stream gives up

Error outputGoneError(const std::string& name) { return Error{"display " + name + " is no longer available"}; }

Error windowClosedError(std::uint32_t id) { return Error{"window " + std::to_string(id) + " was closed"}; }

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

// A stream's source: its own compositor connection, the pending screen copy
// and, for a window, where sway last said it is.
class WaylandSource final : public CaptureSource {
 public:
  WaylandSource(CompositorAddress compositor, std::shared_ptr<const WaylandContentFilter> filter, bool showsCursor)
      : compositor_(std::move(compositor)), filter_(std::move(filter)), showsCursor_(showsCursor) {}

  std::optional<Error> start(StreamCore& core) override {
    auto connection = Connection::open(compositor_, kConnectTimeout);
    if (!connection) return connection.error();
    connection_ = std::move(*connection);
    // The standard image copies come first where they serve this filter.
    auto imageCopy = ImageCopyCapture::bind(*connection_, kConnectTimeout);
    if (!imageCopy) return imageCopy.error();
    imageCopyCapture_ = std::move(*imageCopy);
    if (imageCopyCapture_ && imageCopyServes(*imageCopyCapture_, *filter_)) {
      imageCopy_ = makeImageCopySource(*imageCopyCapture_, filter_, showsCursor_);
      return imageCopy_->start(core);
    }
    if (connection_->screencopy() == nullptr) return noScreencopyError(*connection_);
    // The whole copy is scaled once it is ready, while the change waits:
    // a second core halves that wait.
    scaleHelper_.emplace();
    if (isWindow()) return readWindowPlace();
    if (connection_->findOutput(filter_->display.name) == nullptr) return outputGoneError(filter_->display.name);
    return std::nullopt;
  }

  std::optional<Error> service() override {
    if (imageCopy_) return imageCopy_->service();
    if (!copying_) {
      copying_ = true;
      nextPlace_ = Clock::now() + kGeometryInterval;
      // Damage tracking starts with the whole output, so even the first copy
      // can wait for damage; copying plainly first would send the same image
      // twice.
      requestCopy(true);
    }
    if (auto e = connection_->failure()) return e;
    if (!isWindow() && connection_->findOutput(filter_->display.name) == nullptr) {
      return outputGoneError(filter_->display.name);
    }
    if (isWindow() && Clock::now() >= nextPlace_) {
      if (auto e = readWindowPlace()) return e;
      nextPlace_ = Clock::now() + kGeometryInterval;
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
    return std::nullopt;
  }

  // A complete frame: the first image, then whenever the compositor reported
  // a change; idle while it has seen none; suspended while the window is not
  // on view.
  FrameKind produce(const FrameTarget& frame) override {
    if (imageCopy_) return imageCopy_->produce(frame);
    const bool ready = copy_ && copy_->state() == ScreencopyFrame::State::ready;
    if (!ready && sourceShown_ && firstFrame_) return FrameKind::notYet;  // the first image is on its way
    if (!sourceShown_) return FrameKind::suspended;
    if (!ready) return FrameKind::idle;
    if (!drawInto(copy_->image(), frame.data, frame.bytesPerRow, frame.width, frame.height,
                  scaleHelper_ ? &*scaleHelper_ : nullptr)) {
      requestCopy(false);
      return FrameKind::skip;
    }
    copyFailures_ = 0;
    firstFrame_ = false;
    if (frame.capturedAt != nullptr) *frame.capturedAt = copy_->capturedAt();
    // The copy's buffer is free again: ask for the next change at once, so
    // that it is there by the next frame time.
    requestCopy(true);
    return FrameKind::complete;
  }

  // A copy with damage has come back: the compositor saw a change.
  bool hasChange() const override {
    if (imageCopy_) return imageCopy_->hasChange();
    return copy_ && copy_->state() == ScreencopyFrame::State::ready;
  }

  std::optional<Error> wait(Clock::time_point deadline, int wakeFd, bool* woken) override {
    if (imageCopy_) return imageCopy_->wait(deadline, wakeFd, woken);
    if (isWindow()) deadline = std::min(deadline, nextPlace_);
    return connection_->dispatchOnce(deadline, wakeFd, woken);
  }

  void finish() override {
    if (imageCopy_) imageCopy_->finish();
    imageCopy_.reset();
    imageCopyCapture_.reset();
    scaleHelper_.reset();  // joins its thread
    copy_.reset();
    buffer_ = ShmBuffer();
    connection_.reset();
  }

 private:
  bool isWindow() const { return filter_->kind == WaylandContentFilter::Kind::window; }

  // Reads where the window is now. An error when it is gone; an unreachable
  // IPC socket counts as gone only when the compositor is gone too, or after
  // it failed for a while.
  std::optional<Error> readWindowPlace() {
    const auto& w = filter_->window;
    auto windows = querySwayWindows(filter_->swaySocket, kIpcTimeout);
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
      *output = connection_->findOutput(filter_->display.name);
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
    copy_ = ScreencopyFrame::request(*connection_, *output, showsCursor_, box, withDamage, buffer_);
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

  bool currentSourceShown() {
    Output* output = nullptr;
    std::optional<Box> box;
    return currentSource(&output, &box);
  }

  const CompositorAddress compositor_;
  const std::shared_ptr<const WaylandContentFilter> filter_;
  const bool showsCursor_;
  std::unique_ptr<Connection> connection_;
  // Where the compositor offers image copies for the filter, the source that
  // takes them, and what the rest of this class does is not used.
  std::unique_ptr<ImageCopyCapture> imageCopyCapture_;
  std::unique_ptr<CaptureSource> imageCopy_;
  ShmBuffer buffer_;  // before copy_: the pending copy writes into it
  std::unique_ptr<ScreencopyFrame> copy_;
  std::optional<capture_core::ScaleHelper> scaleHelper_;
  Clock::time_point copyRequested_;
  std::string copyOutput_;
  std::optional<Box> copyBox_;
  bool copying_ = false;  // whether the first copy was asked for
  bool sourceShown_ = false;
  bool firstFrame_ = true;
  int copyFailures_ = 0;
  int ipcFailures_ = 0;
  Clock::time_point nextPlace_;
  // The window's place, as sway last told it.
  bool windowVisible_ = false;
  Rect windowRect_;
  std::string windowOutput_;
};

}  // namespace

std::shared_ptr<Stream> makeWaylandStream(CompositorAddress compositor,
                                          std::shared_ptr<const WaylandContentFilter> filter,
                                          const StreamConfiguration::Settings& settings,
                                          std::shared_ptr<StreamDelegate> delegate,
                                          std::shared_ptr<const capture_core::AudioSource> audio) {
  auto source = std::make_unique<WaylandSource>(std::move(compositor), std::move(filter), settings.showsCursor);
  return capture_core::makeThreadedStream("vesk.wl.grab", settings, std::move(delegate), std::move(source),
                                          std::move(audio));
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
  const auto area = cropToBox((*snapshot)->frame->image(), output->pointWidth(), output->pointHeight(), box);
  if (!area) return base::unexpected(Error{"the display has nothing to capture"});
  const auto width = static_cast<int>(settings.width);
  const auto height = static_cast<int>(settings.height);
  auto image = std::make_shared<StillImage>(width, height);
  if (!drawInto(*area, image->data(), static_cast<std::size_t>(width) * 4, width, height)) {
    return base::unexpected(Error{"cannot scale the image"});
  }
  return std::shared_ptr<const Image>(std::move(image));
}

}  // namespace vesk::platform::wayland
