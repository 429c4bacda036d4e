/*
 * Streams one monitor, or takes a still of it, by having mutter cast it to a PipeWire node and
 * handing that node's address to the PipeWire code. For a stream, MonitorSession opens the bus and
 * the cast in start(), looks for their end in check() and releases them in end(). check()
 * dereferences both, so it needs a start() that succeeded. Signals only set flags while the bus is
 * pumped; check() turns those flags into the error that ends the stream. A still uses a connection
 * and a cast of its own and drops both on return.
 */
#include "platform/gnome/monitor_stream.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/capture_core/capture_source.h"
#include "platform/dbus/session_bus.h"
#include "platform/gnome/mutter_screencast.h"
#include "platform/pipewire/node_stream.h"

namespace vesk::platform::gnome {

namespace {

using dbus::BusConnection;

constexpr std::chrono::milliseconds kBusTimeout{3000};
constexpr std::chrono::milliseconds kCastTimeout{5000};
constexpr std::chrono::milliseconds kFirstFrameTimeout{5000};

Error monitorGoneError(const std::string& connector) {
  return Error{"display " + connector + " is no longer available"};
}

bool lists(const std::vector<MutterMonitor>& monitors, const std::string& connector) {
  return std::any_of(monitors.begin(), monitors.end(),
                     [&](const MutterMonitor& m) { return m.connector == connector; });
}

// Whether mutter still has the monitor, or an error.
std::optional<Error> findMonitor(BusConnection& bus, const std::string& connector) {
  // A failed read is an error here, so a stream does not start on an unknown layout; check() is
  // more lenient once it runs.
  auto monitors = readMonitors(bus, kBusTimeout);
  if (!monitors) return monitors.error();
  if (!lists(*monitors, connector)) return monitorGoneError(connector);
  return std::nullopt;
}

CursorMode cursorOf(const StreamConfiguration::Settings& settings) {
  return settings.showsCursor ? CursorMode::embedded : CursorMode::hidden;
}

// One of mutter's monitors, through mutter's own cast: the bus connection
// and the cast live on the capture thread for the whole stream.
class MonitorSession final : public pipewire::CastSession {
 public:
  MonitorSession(MutterAddress address, std::string connector)
      : address_(std::move(address)), connector_(std::move(connector)) {}

  Result<pipewire::NodeAddress> start(capture_core::StreamCore& core) override {
    auto bus = BusConnection::open(address_.busAddress, kBusTimeout);
    if (!bus) return base::unexpected(bus.error());
    bus_ = std::move(*bus);
    // Watched before the look, so that no change between them goes unseen.
    watchMonitorChanges(*bus_, [changed = layoutChanged_] { *changed = true; });
    if (auto gone = findMonitor(*bus_, connector_)) return base::unexpected(*gone);
    auto cast = MonitorCast::start(*bus_, connector_, cursorOf(core.settings()), kCastTimeout);
    if (!cast) return base::unexpected(cast.error());
    // MonitorCast can be moved but not assigned, so it is constructed in place inside the
    // optional.
    cast_.emplace(std::move(*cast));
    pipewire::NodeAddress node;
    node.socketPath = address_.pipewireSocket;
    node.nodeId = cast_->nodeId();
    node.description = "display " + connector_;
    return node;
  }

  std::optional<Error> check() override {
    // Runs the signal handlers that came due; both flags tested below change through them.
    bus_->pump();
    if (cast_->closedByCompositor()) return Error{"the screen cast of display " + connector_ + " ended"};
    // The flag is cleared before the read, so a change signalled during the read stays set for the
    // next check.
    if (std::exchange(*layoutChanged_, false)) {
      // Only mutter's word that the monitor is gone ends the stream; a
      // failed look leaves it to the cast's own end.
      auto monitors = readMonitors(*bus_, kBusTimeout);
      if (monitors && !lists(*monitors, connector_)) return monitorGoneError(connector_);
    }
    return std::nullopt;
  }

  void end() override {
    // The cast goes first: its destructor may still call Stop through a plain pointer to the bus.
    cast_.reset();
    bus_.reset();  // on this thread, which made it
  }

 private:
  const MutterAddress address_;
  const std::string connector_;
  std::unique_ptr<BusConnection> bus_;
  // Declared after bus_, so it is also destroyed before it when end() was not called.
  std::optional<MonitorCast> cast_;
  // Shared with the signal handler, which holds its own reference and so never needs the session
  // object itself.
  const std::shared_ptr<bool> layoutChanged_ = std::make_shared<bool>(false);
};

}  // namespace

std::shared_ptr<Stream> makeMonitorStream(const MutterAddress& address, std::string connector,
                                          const StreamConfiguration::Settings& settings,
                                          std::shared_ptr<StreamDelegate> delegate,
                                          std::shared_ptr<const capture_core::AudioSource> audio) {
  return pipewire::makeCastStream("vesk.pw.cast", settings, std::move(delegate),
                                  std::make_unique<MonitorSession>(address, std::move(connector)), std::move(audio));
}

Result<std::shared_ptr<const Image>> captureMonitorStill(const MutterAddress& address, const std::string& connector,
                                                         const StreamConfiguration::Settings& settings,
                                                         std::mutex& contextLock) {
  // Rejects a bad size before mutter is asked for anything.
  if (auto bad = capture_core::checkOutputSize(settings)) return base::unexpected(*bad);
  auto bus = BusConnection::open(address.busAddress, kBusTimeout);
  if (!bus) return base::unexpected(bus.error());
  // The cast points into the bus connection, so it is declared after it and destroyed before it.
  // Both live until captureNodeStill has returned, which keeps the node there while its first
  // picture is awaited.
  auto cast = MonitorCast::start(**bus, connector, cursorOf(settings), kCastTimeout);
  if (!cast) return base::unexpected(cast.error());
  pipewire::NodeAddress node;
  node.socketPath = address.pipewireSocket;
  node.nodeId = cast->nodeId();
  node.description = "display " + connector;
  return pipewire::captureNodeStill(std::move(node), settings, kFirstFrameTimeout, &contextLock);
}

}  // namespace vesk::platform::gnome
