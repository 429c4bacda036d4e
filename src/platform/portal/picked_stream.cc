#include "platform/portal/picked_stream.h"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/dbus/session_bus.h"
#include "platform/pipewire/node_stream.h"
#include "platform/portal/portal_screencast.h"
#include "platform/portal/restore_tokens.h"

namespace vesk::platform::portal {

namespace {

using dbus::BusConnection;
using dbus::CancellableRef;

constexpr std::chrono::milliseconds kBusTimeout{3000};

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

// The portal's cast: the bus connection and the cast live on the capture
// thread for the whole stream.
class PickedSession final : public pipewire::CastSession {
 public:
  explicit PickedSession(PickRequest request) : request_(std::move(request)) {}

  Result<pipewire::NodeAddress> start(capture_core::StreamCore& core) override {
    const auto& settings = core.settings();
    auto bus = BusConnection::open(request_.busAddress, kBusTimeout);
    if (!bus) return base::unexpected(bus.error());
    bus_ = std::move(*bus);
    const bool window = request_.kind == PickKind::window;
    const std::string& key = request_.tokenKey;
    const RestoreTokens tokens(request_.stateDirectory);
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
        return base::unexpected(
            Error{"the stream was stopped before the screen-sharing dialog was answered", false, true});
      }
      if (cast.error().kind == PortalRefusal::Kind::cancelled) {
        // The user said no: the choice the token stood for is gone too.
        tokens.store(key, "");
        return base::unexpected(Error{"the screen-sharing dialog was dismissed", true});
      }
      return base::unexpected(Error{"the ScreenCast portal failed: " + cast.error().reason});
    }
    cast_.emplace(std::move(*cast));
    // Single-use: the next stream of this entry needs the new one.
    tokens.store(key, cast_->restoreToken());
    pipewire::NodeAddress node;
    node.remote = cast_->takeRemote();
    node.nodeId = cast_->nodeId();
    node.description = window ? "the chosen window" : "the chosen display";
    return node;
  }

  // The portal's end of a cast shows as the node going.
  std::optional<Error> check() override {
    bus_->pump();
    return std::nullopt;
  }

  void end() override {
    cast_.reset();
    bus_.reset();  // on this thread, which made it
  }

 private:
  const PickRequest request_;
  std::unique_ptr<BusConnection> bus_;
  const CancellableRef cancel_{g_cancellable_new()};  // outlives the start, which the core forgets it after
  std::optional<PortalCast> cast_;
};

}  // namespace

std::shared_ptr<Stream> makePickedStream(PickRequest request, const StreamConfiguration::Settings& settings,
                                         std::shared_ptr<StreamDelegate> delegate,
                                         std::shared_ptr<const capture_core::AudioSource> audio) {
  return pipewire::makeCastStream("vesk.pw.cast", settings, std::move(delegate),
                                  std::make_unique<PickedSession>(std::move(request)), std::move(audio));
}

}  // namespace vesk::platform::portal
