#include "platform/kde/kde_stream.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/kde/kwin_connection.h"
#include "platform/pipewire/node_stream.h"

namespace vesk::platform::kde {

namespace {

using capture_core::StreamCore;

constexpr std::chrono::milliseconds kCastTimeout{5000};  // connection and KWin's node together
// A cast KWin starts but never paints into (outputs of a KWin without a GPU)
// fails the start after this long.
constexpr std::chrono::milliseconds kFirstPictureTimeout{3000};
// How long a stream whose node went waits for KWin to say why.
constexpr std::chrono::milliseconds kWhyTimeout{250};
// A thumbnail: connection, cast and first picture together.
constexpr std::chrono::milliseconds kStillTimeout{3000};

ScreencastRequest::Pointer pointerFor(bool showsCursor) {
  return showsCursor ? ScreencastRequest::Pointer::embedded : ScreencastRequest::Pointer::hidden;
}

Error goneError(const KdeContentFilter& filter) {
  if (filter.kind == KdeContentFilter::Kind::window) return Error{filter.description() + " was closed"};
  return Error{filter.description() + " is no longer available"};
}

// One of KWin's casts of the filter's window or output: the connection that
// asked for it (KWin ends a client's casts when the client goes) and the
// request, which closes the cast when destroyed.
struct Cast {
  std::unique_ptr<KWinConnection> kwin;
  std::unique_ptr<ScreencastRequest> request;
  std::uint32_t node = 0;

  Cast() = default;
  Cast(Cast&&) = default;
  Cast& operator=(Cast&&) = delete;
  ~Cast() { close(); }
  void close() {
    request.reset();  // before the connection it was made on
    kwin.reset();
  }
};

// Connects to KWin and asks for the filter's cast: the connection, the
// request and the node, all before `deadline`. A window's cast watches
// KWin's window list for the window's end.
Result<Cast> startCast(const KdeSettings& settings, const KdeContentFilter& filter, bool showsCursor,
                       Clock::time_point deadline) {
  Cast cast;
  const bool window = filter.kind == KdeContentFilter::Kind::window;
  const auto budget = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                               std::chrono::milliseconds(1));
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

pipewire::NodeAddress nodeAddress(const KdeSettings& settings, const KdeContentFilter& filter, std::uint32_t node) {
  pipewire::NodeAddress a;
  a.socketPath = settings.pipewireSocket;
  a.nodeId = node;
  a.description = filter.description();
  return a;
}

// KWin's side of a stream: the cast, and what KWin says about the window or
// output it shows.
class KWinCastSession final : public pipewire::CastSession {
 public:
  KWinCastSession(KdeSettings settings, std::shared_ptr<const KdeContentFilter> filter)
      : settings_(std::move(settings)), filter_(std::move(filter)) {}

  Result<pipewire::NodeAddress> start(StreamCore& core) override {
    auto cast = startCast(settings_, *filter_, core.settings().showsCursor, Clock::now() + kCastTimeout);
    if (!cast) return base::unexpected(cast.error());
    cast_.emplace(std::move(*cast));
    core.setStopCut(eventFd());
    return nodeAddress(settings_, *filter_, cast_->node);
  }

  std::optional<Error> check() override {
    if (auto e = cast_->kwin->connection().dispatchOnce(Clock::now())) return e;
    if (filter_->kind == KdeContentFilter::Kind::window) {
      if (cast_->kwin->findWindow(filter_->windowUuid) == nullptr) return goneError(*filter_);
    } else if (cast_->kwin->connection().findOutput(filter_->outputName) == nullptr) {
      return goneError(*filter_);
    }
    if (cast_->request->closed()) return Error{"the screen cast of " + filter_->description() + " ended"};
    return std::nullopt;
  }

  // KWin closes a window's cast as it drops the window: what it sent before
  // the node went says which.
  std::optional<Error> whyNodeWent() override {
    if (cast_->kwin->connection().roundtrip(kWhyTimeout)) return std::nullopt;
    return check();
  }

  int eventFd() const override { return cast_ ? wl_display_get_fd(cast_->kwin->connection().display()) : -1; }

  void end() override { cast_.reset(); }

  std::chrono::milliseconds firstPictureTimeout() const override { return kFirstPictureTimeout; }

 private:
  const KdeSettings settings_;
  const std::shared_ptr<const KdeContentFilter> filter_;
  std::optional<Cast> cast_;
};

}  // namespace

std::shared_ptr<Stream> makeKdeStream(const KdeSettings& settings, std::shared_ptr<const KdeContentFilter> filter,
                                      const StreamConfiguration::Settings& configuration,
                                      std::shared_ptr<StreamDelegate> delegate,
                                      std::shared_ptr<const capture_core::AudioSource> audio) {
  return pipewire::makeCastStream("vesk.kde.cast", configuration, std::move(delegate),
                                  std::make_unique<KWinCastSession>(settings, std::move(filter)), std::move(audio));
}

Result<std::shared_ptr<const Image>> captureKdeStill(const KdeSettings& settings, const KdeContentFilter& filter,
                                                     const StreamConfiguration::Settings& configuration,
                                                     std::mutex& contextLock) {
  if (auto bad = capture_core::checkOutputSize(configuration)) return base::unexpected(*bad);
  const auto deadline = Clock::now() + kStillTimeout;
  auto cast = startCast(settings, filter, configuration.showsCursor, deadline);
  if (!cast) return base::unexpected(cast.error());
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                             std::chrono::milliseconds(1));
  return pipewire::captureNodeStill(nodeAddress(settings, filter, cast->node), configuration, left, &contextLock);
}

}  // namespace vesk::platform::kde
