#include "platform/kde/kde_stream.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/capture_core/capture_source.h"
#include "platform/kde/kwin_connection.h"
#include "platform/pipewire/pipewire_video.h"

namespace vesk::platform::kde {

namespace {

using capture_core::CaptureSource;
using capture_core::FrameKind;
using capture_core::FrameTarget;
using capture_core::StillImage;
using capture_core::StreamCore;
using pipewire::PipeWireVideo;

constexpr std::chrono::milliseconds kConnectTimeout{3000};
constexpr std::chrono::milliseconds kCastTimeout{3000};
// A cast KWin starts but never paints into (outputs of a KWin without a GPU)
// fails the start after this long.
constexpr std::chrono::milliseconds kFirstFrameTimeout{3000};
// A thumbnail: connection, cast and first picture together.
constexpr std::chrono::milliseconds kStillTimeout{2000};

int framesPerSecond(std::chrono::nanoseconds interval) {
  return static_cast<int>(std::clamp<std::int64_t>(1'000'000'000 / std::max<std::int64_t>(1, interval.count()), 1, 60));
}

ScreencastRequest::Pointer pointerFor(bool showsCursor) {
  return showsCursor ? ScreencastRequest::Pointer::embedded : ScreencastRequest::Pointer::hidden;
}

Error goneError(const KdeContentFilter& filter) {
  if (filter.kind == KdeContentFilter::Kind::window) return Error{filter.description() + " was closed"};
  return Error{filter.description() + " is no longer available"};
}

// Connects to KWin and asks for the filter's cast: the connection, the
// request, and the node, all before `deadline`.
struct Cast {
  std::unique_ptr<KWinConnection> kwin;
  std::unique_ptr<ScreencastRequest> request;  // destroyed before kwin (declared after it)
  std::uint32_t node = 0;
};

Result<Cast> startCast(const KdeSettings& settings, const KdeContentFilter& filter, bool showsCursor,
                       Clock::time_point deadline) {
  Cast cast;
  const bool window = filter.kind == KdeContentFilter::Kind::window;
  auto budget = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                         std::chrono::milliseconds(1));
  // A window stream watches KWin's window list for the window's end.
  auto kwin = KWinConnection::open(settings.compositor, budget, window);
  if (!kwin) return base::unexpected(kwin.error());
  cast.kwin = std::move(*kwin);
  if (window) {
    if (cast.kwin->findWindow(filter.windowUuid) == nullptr) return base::unexpected(goneError(filter));
    cast.request = ScreencastRequest::window(cast.kwin->screencast(), filter.windowUuid, pointerFor(showsCursor));
  } else {
    auto* output = cast.kwin->connection().findOutput(filter.outputName);
    if (output == nullptr) return base::unexpected(goneError(filter));
    cast.request = ScreencastRequest::output(cast.kwin->screencast(), output->output.get(), pointerFor(showsCursor));
  }
  auto node = cast.request->waitForNode(*cast.kwin, deadline, filter.description());
  if (!node) return base::unexpected(node.error());
  cast.node = *node;
  return cast;
}

PipeWireVideo::Options videoOptions(const KdeSettings& settings, const KdeContentFilter& filter, std::uint32_t node,
                                    int framesPerSecond) {
  PipeWireVideo::Options o;
  o.socketPath = settings.pipewireSocket;
  o.nodeId = node;
  o.maxFramesPerSecond = framesPerSecond;
  o.description = filter.description();
  return o;
}

Error noPictureError(const KdeContentFilter& filter, std::chrono::milliseconds waited) {
  return Error{"KWin sent no picture of " + filter.description() + " within " + std::to_string(waited.count()) + " ms"};
}

// A window or output of KWin's as a source of the shared capture core.
class KdeSource final : public CaptureSource {
 public:
  KdeSource(KdeSettings settings, std::shared_ptr<const KdeContentFilter> filter)
      : settings_(std::move(settings)), filter_(std::move(filter)) {}

  std::optional<Error> start(StreamCore& core) override {
    const auto& configuration = core.settings();
    auto cast =
        startCast(settings_, *filter_, configuration.showsCursor, Clock::now() + kConnectTimeout + kCastTimeout);
    if (!cast) return cast.error();
    cast_ = std::move(*cast);
    core.setStopCut(wl_display_get_fd(cast_.kwin->connection().display()));
    auto video = PipeWireVideo::open(
        videoOptions(settings_, *filter_, cast_.node,
                     framesPerSecond(capture_core::frameInterval(configuration.minimumFrameInterval))));
    if (!video) return video.error();
    video_ = std::move(*video);
    if (!video_->waitForFrame(Clock::now() + kFirstFrameTimeout)) {
      if (auto f = video_->failure()) return f;
      return noPictureError(*filter_, kFirstFrameTimeout);
    }
    return std::nullopt;
  }

  std::optional<Error> service() override {
    if (auto e = cast_.kwin->connection().dispatchOnce(Clock::now())) return e;
    if (filter_->kind == KdeContentFilter::Kind::window) {
      if (cast_.kwin->findWindow(filter_->windowUuid) == nullptr) return goneError(*filter_);
    } else if (cast_.kwin->connection().findOutput(filter_->outputName) == nullptr) {
      return goneError(*filter_);
    }
    if (cast_.request->closed()) return Error{"the screen cast of " + filter_->description() + " ended"};
    video_->dispatch();
    if (auto e = video_->failure()) return e;
    return std::nullopt;
  }

  FrameKind produce(const FrameTarget& frame) override {
    const auto picture = video_->newest();
    if (!picture) return sentOne_ ? FrameKind::idle : FrameKind::notYet;
    const bool ok = pipewire::convertFrameInto(*picture, frame.data, frame.bytesPerRow, frame.width, frame.height);
    video_->release();
    if (!ok) return FrameKind::skip;
    if (frame.capturedAt != nullptr) *frame.capturedAt = picture->capturedAt;
    sentOne_ = true;
    return FrameKind::complete;
  }

  std::optional<Error> wait(Clock::time_point deadline, int wakeFd, bool* woken) override {
    wl_display* display = cast_.kwin->connection().display();
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      return cast_.kwin->connection().failure().value_or(wayland_client::connectionLostError());
    }
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration::zero()));
    pollfd fds[3] = {{video_->fd(), POLLIN, 0}, {wl_display_get_fd(display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    ::poll(fds, 3, static_cast<int>(ms.count()));
    if ((fds[2].revents & POLLIN) != 0) *woken = true;
    return std::nullopt;
  }

  void finish() override {
    video_.reset();
    cast_.request.reset();  // closes the cast, before its connection goes
    cast_.kwin.reset();
  }

 private:
  const KdeSettings settings_;
  const std::shared_ptr<const KdeContentFilter> filter_;
  Cast cast_;
  std::unique_ptr<PipeWireVideo> video_;
  bool sentOne_ = false;
};

}  // namespace

std::shared_ptr<Stream> makeKdeStream(const KdeSettings& settings, std::shared_ptr<const KdeContentFilter> filter,
                                      const StreamConfiguration::Settings& configuration,
                                      std::shared_ptr<StreamDelegate> delegate,
                                      std::shared_ptr<const capture_core::AudioSource> audio) {
  return capture_core::makeThreadedStream("vesk.kde.cast", configuration, std::move(delegate),
                                          std::make_unique<KdeSource>(settings, std::move(filter)), std::move(audio));
}

Result<std::shared_ptr<const Image>> captureKdeStill(const KdeSettings& settings, const KdeContentFilter& filter,
                                                     const StreamConfiguration::Settings& configuration,
                                                     std::mutex& contextLock) {
  if (auto bad = capture_core::checkOutputSize(configuration)) return base::unexpected(*bad);
  const auto deadline = Clock::now() + kStillTimeout;
  auto cast = startCast(settings, filter, configuration.showsCursor, deadline);
  if (!cast) return base::unexpected(cast.error());
  auto options = videoOptions(settings, filter, cast->node, 60);
  options.contextLock = &contextLock;
  auto video = PipeWireVideo::open(options);
  if (!video) return base::unexpected(video.error());
  if (!(*video)->waitForFrame(deadline)) {
    if (auto f = (*video)->failure()) return base::unexpected(*f);
    return base::unexpected(noPictureError(filter, kStillTimeout));
  }
  const auto width = static_cast<int>(configuration.width);
  const auto height = static_cast<int>(configuration.height);
  auto image = std::make_shared<StillImage>(width, height);
  if (!pipewire::convertFrameInto(*(*video)->newest(), image->data(), static_cast<std::size_t>(width) * 4, width,
                                  height)) {
    return base::unexpected(Error{"cannot scale the image"});
  }
  return std::shared_ptr<const Image>(std::move(image));
}

}  // namespace vesk::platform::kde
