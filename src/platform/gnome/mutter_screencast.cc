/*
 * Turns mutter's D-Bus interfaces into monitor lists and screen casts. readMonitors fetches the
 * display state and parseDisplayState, which needs no bus, reduces it to the monitors that show
 * something. MonitorCast::start takes a session through CreateSession, RecordMonitor and Start,
 * then pumps the connection until a signal names the PipeWire node, the session closes or time
 * runs out. Handlers report through values they share with the code that waits for them. A cast
 * borrows its bus by plain pointer, so the connection must outlive it.
 */
#include "platform/gnome/mutter_screencast.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace vesk::platform::gnome {

using dbus::BusConnection;
using dbus::Clock;
using dbus::VariantRef;

namespace {

constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";

// A missing key and a value that is not a boolean both count as false. GLib writes a gboolean,
// which is wider than bool, hence the separate variable.
bool lookupBool(GVariant* dict, const char* key) {
  gboolean value = FALSE;
  return g_variant_lookup(dict, key, "b", &value) && value;
}

struct LogicalMonitor {
  std::int64_t x = 0;
  std::int64_t y = 0;
  double scale = 1;
  bool primary = false;
};

}  // namespace

Result<std::vector<MutterMonitor>> parseDisplayState(GVariant* state) {
  // The full type is checked once here because the g_variant_get calls below do not report a
  // mismatch; their format strings must fit this type.
  if (state == nullptr ||
      !g_variant_is_of_type(state, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"))) {
    return base::unexpected(Error{"mutter described its monitors in an unknown form"});
  }
  VariantRef monitors(g_variant_get_child_value(state, 1));
  VariantRef logical(g_variant_get_child_value(state, 2));
  // Which logical monitor (place, scale, primary) each connector belongs to.
  std::vector<std::pair<std::string, LogicalMonitor>> places;
  for (gsize i = 0; i < g_variant_n_children(logical.get()); ++i) {
    VariantRef lm(g_variant_get_child_value(logical.get(), i));
    gint32 x = 0;
    gint32 y = 0;
    gdouble scale = 1;
    gboolean primary = FALSE;
    GVariant* members = nullptr;
    // The @ formats return new references, so the member list is handed to a VariantRef. The null
    // arguments skip the transform and the properties.
    g_variant_get(lm.get(), "(iidub@a(ssss)@a{sv})", &x, &y, &scale, nullptr, &primary, &members, nullptr);
    const VariantRef memberList(members);
    for (gsize m = 0; m < g_variant_n_children(memberList.get()); ++m) {
      const gchar* connector = nullptr;
      g_variant_get_child(memberList.get(), m, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr);
      // Mirrored monitors share one logical monitor, so each of its connectors gets the same
      // place. A scale that is not positive becomes 1, since sizes are divided by it below.
      places.push_back({connector, LogicalMonitor{x, y, scale > 0 ? scale : 1.0, primary != FALSE}});
    }
  }
  std::vector<MutterMonitor> out;
  // Holds the monitors that follow the first primary one. With A, B (primary) and C, out gets B
  // and rest gets A and C, which gives B, A, C; with no primary, mutter's order stays as it is.
  std::vector<MutterMonitor> rest;
  for (gsize i = 0; i < g_variant_n_children(monitors.get()); ++i) {
    VariantRef monitor(g_variant_get_child_value(monitors.get(), i));
    const gchar* connector = nullptr;
    const gchar* vendor = nullptr;
    g_variant_get_child(monitor.get(), 0, "(&s&s&s&s)", &connector, &vendor, nullptr, nullptr);
    const auto place = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == connector; });
    if (place == places.end()) continue;  // not part of the layout: shows nothing
    VariantRef modes(g_variant_get_child_value(monitor.get(), 1));
    std::optional<std::pair<gint32, gint32>> current;
    for (gsize m = 0; m < g_variant_n_children(modes.get()) && !current; ++m) {
      VariantRef mode(g_variant_get_child_value(modes.get(), m));
      gint32 w = 0;
      gint32 h = 0;
      VariantRef props(g_variant_get_child_value(mode.get(), 6));
      g_variant_get_child(mode.get(), 1, "i", &w);
      g_variant_get_child(mode.get(), 2, "i", &h);
      if (lookupBool(props.get(), "is-current")) current = {w, h};
    }
    // Without a current mode of positive size there is no size to report, so the monitor is left
    // out.
    if (!current || current->first <= 0 || current->second <= 0) continue;
    const LogicalMonitor& lm = place->second;
    MutterMonitor mm;
    mm.connector = connector;
    mm.vendor = vendor;
    // Rounded to the nearest point and at least 1: a 1920x1080 mode at scale 1.75 gives 1097x617.
    mm.width = std::max<std::int64_t>(1, std::llround(current->first / lm.scale));
    mm.height = std::max<std::int64_t>(1, std::llround(current->second / lm.scale));
    mm.x = lm.x;
    mm.y = lm.y;
    (lm.primary && out.empty() ? out : rest).push_back(std::move(mm));
  }
  for (auto& m : rest) out.push_back(std::move(m));
  return out;
}

Result<std::vector<MutterMonitor>> readMonitors(BusConnection& bus, std::chrono::milliseconds timeout) {
  auto state = bus.call(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "GetCurrentState", nullptr,
                        "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", timeout);
  if (!state) return base::unexpected(state.error());
  return parseDisplayState(state->get());
}

void watchMonitorChanges(BusConnection& bus, std::function<void()> changed) {
  bus.subscribe(kDisplayConfigName, kDisplayConfigName, "MonitorsChanged", kDisplayConfigPath,
                [changed = std::move(changed)](GVariant* p) {
                  // A signal that carries arguments is not of the expected form and is ignored.
                  if (p != nullptr && g_variant_is_of_type(p, G_VARIANT_TYPE_UNIT)) changed();
                });
}

std::optional<std::string> screenCastMissing(BusConnection& bus, std::chrono::milliseconds timeout) {
  // Asks the bus itself about the name, so mutter does not have to answer for this check.
  auto owner = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                        g_variant_new("(s)", kMutterScreenCastName), "(b)", timeout);
  if (!owner) return owner.error().localizedDescription;
  gboolean has = FALSE;
  g_variant_get(owner->get(), "(b)", &has);
  if (!has) return std::string("no GNOME screen casts on the session bus (nobody owns ") + kMutterScreenCastName + ")";
  return std::nullopt;
}

Result<MonitorCast> MonitorCast::start(BusConnection& bus, const std::string& connector, CursorMode cursor,
                                       std::chrono::milliseconds timeout) {
  // One deadline covers the three calls and the wait for the node. With 5000 ms, a CreateSession
  // that took 1200 leaves 3800 for what follows; once time is up, a call still gets 1 ms rather
  // than a zero or negative timeout.
  const auto deadline = Clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  auto session = bus.call(kMutterScreenCastName, kScreenCastPath, kMutterScreenCastName, "CreateSession",
                          g_variant_new("(a{sv})", &none), "(o)", left());
  if (!session) return base::unexpected(session.error());
  const gchar* sessionPath = nullptr;
  g_variant_get(session->get(), "(&o)", &sessionPath);
  // The path read with &o points into the reply, so it is copied into a string that the cast can
  // keep.
  std::string sessionName = sessionPath;
  // On the heap and shared because the cast is moved to the caller while the handler stays with
  // the connection; neither may depend on the other's lifetime.
  auto closed = std::make_shared<bool>(false);
  bus.subscribe(kMutterScreenCastName, kSessionInterface, "Closed", sessionName.c_str(),
                [closed](GVariant*) { *closed = true; });
  // From here on the session is ours: the cast below stops it on every failure.
  MonitorCast cast(&bus, sessionName, 0, closed);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // The enumerator's number is sent as it is, so the values of CursorMode are part of the protocol
  // with mutter.
  g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(static_cast<std::uint32_t>(cursor)));
  auto stream = bus.call(kMutterScreenCastName, sessionName.c_str(), kSessionInterface, "RecordMonitor",
                         g_variant_new("(sa{sv})", connector.c_str(), &options), "(o)", left());
  if (!stream) return base::unexpected(stream.error());
  const gchar* streamPath = nullptr;
  g_variant_get(stream->get(), "(&o)", &streamPath);
  auto node = std::make_shared<std::optional<std::uint32_t>>();
  // Subscribed before Start, because the signal may come as soon as the cast starts; a later
  // subscription could miss it and wait until the deadline.
  bus.subscribe(kMutterScreenCastName, kStreamInterface, "PipeWireStreamAdded", streamPath, [node](GVariant* p) {
    // Anyone on the bus may send a signal of this name: one of another form says nothing.
    if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(u)"))) return;
    guint32 id = 0;
    g_variant_get(p, "(u)", &id);
    *node = id;
  });
  auto started =
      bus.call(kMutterScreenCastName, sessionName.c_str(), kSessionInterface, "Start", nullptr, "()", left());
  if (!started) return base::unexpected(started.error());
  // Closed ends the wait too, so a session that mutter drops at once fails without using up the
  // timeout.
  if (!bus.pumpUntil(deadline, [&] { return node->has_value() || *closed; })) {
    return base::unexpected(Error{"mutter did not start the screen cast of " + connector + " within " +
                                  std::to_string(timeout.count()) + " ms"});
  }
  // If both signals came, the node wins here and closedByCompositor() reports the end to the
  // caller afterwards.
  if (!node->has_value()) return base::unexpected(Error{"mutter ended the screen cast of " + connector + " at once"});
  cast.nodeId_ = **node;
  return cast;
}

// Emptying the source's session_ passes on the duty to send Stop, so the session is not stopped
// when start() returns its local cast.
MonitorCast::MonitorCast(MonitorCast&& o) noexcept
    : bus_(o.bus_), session_(std::exchange(o.session_, {})), nodeId_(o.nodeId_), closed_(std::move(o.closed_)) {}

MonitorCast::~MonitorCast() {
  // The empty session must be tested first: a moved-from cast has a null closed_, which the last
  // test would dereference. Stop is also skipped when the connection or the session has already
  // ended.
  if (session_.empty() || bus_->closed() || *closed_) return;
  // Best effort and short: closing the connection ends the session anyway.
  (void)bus_->call(kMutterScreenCastName, session_.c_str(), kSessionInterface, "Stop", nullptr, "()",
                   std::chrono::milliseconds(500));
}

}  // namespace vesk::platform::gnome
