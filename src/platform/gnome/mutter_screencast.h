#pragma once

// GNOME's compositor (mutter) on the session bus: its monitors
// (org.gnome.Mutter.DisplayConfig) and its screen casts
// (org.gnome.Mutter.ScreenCast), which it grants without asking anyone and
// announces with its own screen-sharing indicator. A cast is a PipeWire node;
// pipewire/node_stream.h consumes it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_service.h"
#include "platform/dbus/session_bus.h"

namespace vesk::platform::gnome {

inline constexpr const char* kMutterScreenCastName = "org.gnome.Mutter.ScreenCast";

// One active monitor as mutter describes it.
struct MutterMonitor {
  std::string connector;   // "Meta-0", "DP-1", ...: how a cast names it
  std::string vendor;      // e.g. "MetaVendor"
  std::int64_t width = 0;  // logical size in points (the current mode over the monitor's scale)
  std::int64_t height = 0;
  std::int64_t x = 0;  // logical position
  std::int64_t y = 0;
};

// The monitors of mutter's current configuration that show something, the
// primary one first, then in mutter's order. GetCurrentState's reply type
// is (ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}).
Result<std::vector<MutterMonitor>> parseDisplayState(GVariant* state);

// Asks mutter for its monitors, within `timeout`.
Result<std::vector<MutterMonitor>> readMonitors(dbus::BusConnection& bus, std::chrono::milliseconds timeout);

// Calls `changed` each time mutter's monitors or their layout change (its
// MonitorsChanged signal), while the connection lasts; inside the bus's
// pumps, on its thread. Mutter keeps a monitor's cast running after the
// monitor left the layout, so this is how a cast learns of it.
void watchMonitorChanges(dbus::BusConnection& bus, std::function<void()> changed);

// Whether the bus has a screen-cast service of mutter's (bounded by timeout);
// the reason when not.
std::optional<std::string> screenCastMissing(dbus::BusConnection& bus, std::chrono::milliseconds timeout);

// How the cast shows the pointer.
enum class CursorMode : std::uint32_t { hidden = 0, embedded = 1 };

// One screen-cast session of one monitor, made on `bus` and ended when this
// is destroyed (or when the connection closes, whichever comes first).
class MonitorCast {
 public:
  // Records the monitor and waits at most `timeout` for mutter to name the
  // PipeWire node of the cast.
  static Result<MonitorCast> start(dbus::BusConnection& bus, const std::string& connector, CursorMode cursor,
                                   std::chrono::milliseconds timeout);

  MonitorCast(MonitorCast&& o) noexcept;
  MonitorCast& operator=(MonitorCast&&) = delete;
  MonitorCast(const MonitorCast&) = delete;
  MonitorCast& operator=(const MonitorCast&) = delete;
  ~MonitorCast();

  std::uint32_t nodeId() const { return nodeId_; }
  // Whether mutter ended the session by itself (a Closed signal came).
  bool closedByCompositor() const { return *closed_; }

 private:
  MonitorCast(dbus::BusConnection* bus, std::string session, std::uint32_t node, std::shared_ptr<bool> closed)
      : bus_(bus), session_(std::move(session)), nodeId_(node), closed_(std::move(closed)) {}
  dbus::BusConnection* bus_;
  std::string session_;  // object path; empty once moved from
  std::uint32_t nodeId_;
  std::shared_ptr<bool> closed_;
};

}  // namespace vesk::platform::gnome
