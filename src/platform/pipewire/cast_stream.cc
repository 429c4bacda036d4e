#include "platform/pipewire/cast_stream.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/capture_core/capture_source.h"
#include "platform/pipewire/mutter_screencast.h"
#include "platform/pipewire/pipewire_video.h"
#include "platform/pipewire/portal_screencast.h"
#include "platform/pipewire/restore_tokens.h"
#include "platform/pipewire/session_bus.h"

namespace vesk::platform::pipewire {

namespace {

using capture_core::CaptureSource;
using capture_core::FrameKind;
using capture_core::FrameTarget;
using capture_core::StillImage;
using capture_core::StreamCore;

constexpr std::chrono::milliseconds kBusTimeout{3000};
constexpr std::chrono::milliseconds kCastTimeout{5000};
constexpr std::chrono::milliseconds kFirstFrameTimeout{5000};
constexpr std::chrono::milliseconds kSignalInterval{500};  // how often the bus's signals are looked at

int framesPerSecond(std::chrono::nanoseconds interval) {
  return static_cast<int>(std::clamp<std::int64_t>(1'000'000'000 / std::max<std::int64_t>(1, interval.count()), 1, 60));
}

Error monitorGoneError(const std::string& connector) {
  return Error{"display " + connector + " is no longer available"};
}

// Whether mutter still has the monitor, or an error.
std::optional<Error> findMonitor(BusConnection& bus, const std::string& connector) {
  auto monitors = readMonitors(bus, kBusTimeout);
  if (!monitors) return monitors.error();
  const bool there =
      std::any_of(monitors->begin(), monitors->end(), [&](const MutterMonitor& m) { return m.connector == connector; });
  if (!there) return monitorGoneError(connector);
  return std::nullopt;
}

// A PipeWire screen cast as a source of the shared capture core: the bus
// connection and the cast live on the capture thread for the whole stream.
// Subclasses start the cast their way.
class CastSource : public CaptureSource {
 public:
  std::optional<Error> service() override {
    video_->dispatch();
    if (auto e = video_->failure()) {
      // The desktop's own account of why its cast ended says more than the
      // stream's, which can come first.
      bus_->pump();
      if (auto ended = castEnded(true)) return ended;
      return e;
    }
    if (Clock::now() >= nextSignals_) {
      bus_->pump();
      if (auto e = castEnded(false)) return e;
      nextSignals_ = Clock::now() + kSignalInterval;
    }
    return std::nullopt;
  }

  // The compositor sends a picture only when the screen changed: a new one is
  // a complete frame, none since the last one an idle frame time.
  FrameKind produce(const FrameTarget& frame) override {
    const auto picture = video_->newest();
    if (!picture) return sentOne_ ? FrameKind::idle : FrameKind::notYet;
    const bool ok = convertFrameInto(*picture, frame.data, frame.bytesPerRow, frame.width, frame.height);
    video_->release();
    if (!ok) return FrameKind::skip;
    if (frame.capturedAt != nullptr) *frame.capturedAt = picture->capturedAt;
    sentOne_ = true;
    return FrameKind::complete;
  }

  std::optional<Error> wait(Clock::time_point deadline, int wakeFd, bool* woken) override {
    const auto until = std::min(deadline, nextSignals_);
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(until - Clock::now(), Clock::duration::zero()));
    pollfd fds[2] = {{video_->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(ms.count()));
    if ((fds[1].revents & POLLIN) != 0) *woken = true;
    return std::nullopt;
  }

  void finish() override {
    video_.reset();
    endCast();
    bus_.reset();  // on this thread, which made it
  }

 protected:
  // Opens the bus connection the cast is made on.
  std::optional<Error> openBus(const std::string& address) {
    auto bus = BusConnection::open(address, kBusTimeout);
    if (!bus) return bus.error();
    bus_ = std::move(*bus);
    return std::nullopt;
  }

  // Consumes the cast's node (over `remote`, or the session's daemon).
  std::optional<Error> consume(const SessionAddresses& addresses, base::UniqueFd remote, std::uint32_t node,
                               const StreamConfiguration::Settings& settings, std::string description) {
    PipeWireVideo::Options o;
    o.socketPath = addresses.pipewireSocket;
    o.nodeId = node;
    o.maxFramesPerSecond = framesPerSecond(capture_core::frameInterval(settings.minimumFrameInterval));
    o.description = std::move(description);
    auto video = PipeWireVideo::open(o, std::move(remote));
    if (!video) return video.error();
    video_ = std::move(*video);
    nextSignals_ = Clock::now() + kSignalInterval;
    return std::nullopt;
  }

  // Whether the cast was ended by the other side (seen through the bus);
  // `streamEnded`: asked because the stream itself has ended.
  virtual std::optional<Error> castEnded(bool /*streamEnded*/) { return std::nullopt; }
  // Ends the cast, before the bus connection closes.
  virtual void endCast() {}

  std::unique_ptr<BusConnection> bus_;

 private:
  std::unique_ptr<PipeWireVideo> video_;
  Clock::time_point nextSignals_;
  bool sentOne_ = false;
};

// One of mutter's monitors, through mutter's own cast.
class MutterSource final : public CastSource {
 public:
  MutterSource(SessionAddresses addresses, std::shared_ptr<const GnomeContentFilter> filter)
      : addresses_(std::move(addresses)), filter_(std::move(filter)) {}

  std::optional<Error> start(StreamCore& core) override {
    const auto& settings = core.settings();
    if (auto e = openBus(addresses_.busAddress)) return e;
    // Watched before the look, so that no change between them goes unseen.
    watchMonitorChanges(*bus_, [changed = layoutChanged_] { *changed = true; });
    if (auto gone = findMonitor(*bus_, connector())) return gone;
    auto cast = MonitorCast::start(*bus_, connector(), settings.showsCursor ? CursorMode::embedded : CursorMode::hidden,
                                   kCastTimeout);
    if (!cast) return cast.error();
    cast_.emplace(std::move(*cast));
    return consume(addresses_, {}, cast_->nodeId(), settings, "display " + connector());
  }

 private:
  const std::string& connector() const { return filter_->display.connector; }
  std::optional<Error> castEnded(bool streamEnded) override {
    // A cast that ended may have ended with its monitor (mutter closes the
    // session too), before the signal of the layout's change came.
    if (std::exchange(*layoutChanged_, false) || streamEnded) {
      // Only mutter's word that the monitor is gone ends the stream; a
      // failed look leaves it to the cast's own end.
      auto monitors = readMonitors(*bus_, kBusTimeout);
      if (monitors && std::none_of(monitors->begin(), monitors->end(),
                                   [&](const MutterMonitor& m) { return m.connector == connector(); })) {
        return monitorGoneError(connector());
      }
    }
    if (cast_->closedByCompositor()) return Error{"the screen cast of display " + connector() + " ended"};
    return std::nullopt;
  }
  void endCast() override { cast_.reset(); }

  const SessionAddresses addresses_;
  const std::shared_ptr<const GnomeContentFilter> filter_;
  std::optional<MonitorCast> cast_;
  const std::shared_ptr<bool> layoutChanged_ = std::make_shared<bool>(false);
};

// Starts the portal's cast; a restore token the portal refuses is forgotten
// and the cast asked for once more without it, which shows the dialog.
base::Expected<PortalCast, PortalRefusal> startForgettingRefusedToken(BusConnection& bus, PortalCast::Request request,
                                                                      const RestoreTokens& tokens,
                                                                      const std::string& key) {
  {
    auto cast = PortalCast::start(bus, request);
    if (cast || cast.error().kind != PortalRefusal::Kind::tokenRefused) return cast;
  }
  tokens.store(key, "");
  request.restoreToken.clear();
  return PortalCast::start(bus, request);
}

// Whatever the user picks in the portal's dialog, or what a restore token
// of an earlier pick names.
class PickedSource final : public CastSource {
 public:
  PickedSource(SessionAddresses addresses, std::shared_ptr<const GnomeContentFilter> filter)
      : addresses_(std::move(addresses)), filter_(std::move(filter)) {}

  std::optional<Error> start(StreamCore& core) override {
    const auto& settings = core.settings();
    if (auto e = openBus(addresses_.busAddress)) return e;
    const bool window = filter_->kind == GnomeContentFilter::Kind::pickedWindow;
    const std::string key = std::string(window ? "window:" : "display:") + std::to_string(kPickerId);
    const RestoreTokens tokens(addresses_.stateDirectory);
    PortalCast::Request request;
    request.source = window ? PortalSource::window : PortalSource::monitor;
    request.cursor = settings.showsCursor;
    request.restoreToken = tokens.lookup(key).value_or("");
    // A choice that cannot be kept is not asked to be remembered: the
    // dialog offers no such thing, and the portal keeps no permission for
    // a token nobody holds.
    request.persist = tokens.canKeep();
    // A stop while the dialog is open gives the start up (cancelStart).
    request.cancel = cancel_.get();
    request.choosing = [&core, cancel = cancel_.get()] {
      core.setStartCancel([cancel] { g_cancellable_cancel(cancel); });
    };
    auto cast = startForgettingRefusedToken(*bus_, request, tokens, key);
    if (!cast) {
      if (cast.error().kind == PortalRefusal::Kind::stopped) {
        return Error{"the stream was stopped before the screen-sharing dialog was answered", false, true};
      }
      if (cast.error().kind == PortalRefusal::Kind::cancelled) {
        // The user said no: the choice the token stood for is gone too.
        tokens.store(key, "");
        return Error{"the screen-sharing dialog was dismissed", true};
      }
      return Error{"the ScreenCast portal failed: " + cast.error().reason};
    }
    cast_.emplace(std::move(*cast));
    // Single-use: the next stream of this entry needs the new one.
    tokens.store(key, cast_->restoreToken());
    return consume(addresses_, cast_->takeRemote(), cast_->nodeId(), settings,
                   window ? "the chosen window" : "the chosen display");
  }

 private:
  void endCast() override { cast_.reset(); }

  const SessionAddresses addresses_;
  const std::shared_ptr<const GnomeContentFilter> filter_;
  const CancellableRef cancel_{g_cancellable_new()};  // outlives the start, which the core forgets it after
  std::optional<PortalCast> cast_;
};

}  // namespace

std::shared_ptr<Stream> makeGnomeStream(const SessionAddresses& addresses,
                                        std::shared_ptr<const GnomeContentFilter> filter,
                                        const StreamConfiguration::Settings& settings,
                                        std::shared_ptr<StreamDelegate> delegate,
                                        std::shared_ptr<const capture_core::AudioSource> audio) {
  std::unique_ptr<CaptureSource> source;
  if (filter->kind == GnomeContentFilter::Kind::monitor) {
    source = std::make_unique<MutterSource>(addresses, std::move(filter));
  } else {
    source = std::make_unique<PickedSource>(addresses, std::move(filter));
  }
  return capture_core::makeThreadedStream("vesk.pw.cast", settings, std::move(delegate), std::move(source),
                                          std::move(audio));
}

Result<std::shared_ptr<const Image>> captureGnomeStill(const SessionAddresses& addresses,
                                                       const GnomeContentFilter& filter,
                                                       const StreamConfiguration::Settings& settings,
                                                       std::mutex& contextLock) {
  if (auto bad = capture_core::checkOutputSize(settings)) return base::unexpected(*bad);
  const std::string& connector = filter.display.connector;
  auto bus = BusConnection::open(addresses.busAddress, kBusTimeout);
  if (!bus) return base::unexpected(bus.error());
  auto cast = MonitorCast::start(**bus, connector, settings.showsCursor ? CursorMode::embedded : CursorMode::hidden,
                                 kCastTimeout);
  if (!cast) return base::unexpected(cast.error());
  PipeWireVideo::Options o;
  o.socketPath = addresses.pipewireSocket;
  o.nodeId = cast->nodeId();
  o.maxFramesPerSecond = 60;
  o.description = "display " + connector;
  o.contextLock = &contextLock;
  auto video = PipeWireVideo::open(o);
  if (!video) return base::unexpected(video.error());
  if (!(*video)->waitForFrame(Clock::now() + kFirstFrameTimeout)) {
    if (auto f = (*video)->failure()) return base::unexpected(*f);
    return base::unexpected(Error{"mutter sent no picture of display " + connector + " in time"});
  }
  const auto width = static_cast<int>(settings.width);
  const auto height = static_cast<int>(settings.height);
  auto image = std::make_shared<StillImage>(width, height);
  if (!convertFrameInto(*(*video)->newest(), image->data(), static_cast<std::size_t>(width) * 4, width, height)) {
    return base::unexpected(Error{"cannot scale the image"});
  }
  return std::shared_ptr<const Image>(std::move(image));
}

}  // namespace vesk::platform::pipewire
