/*
 * Connects to KWin, checks that it offers the needed globals, keeps a window list from its events,
 * and requests screen casts. The listener callbacks only record what arrives, in the object
 * registered as their data, so state changes only while the connection is dispatched or makes a
 * round trip. Those objects must therefore keep their address while their proxy lives. The window
 * entries and the stacking order arrive separately and are joined by uuid when read. A cast is
 * requested first and its node awaited afterwards with waitForNode.
 */
#include "platform/kde/kwin_connection.h"

#include <algorithm>
#include <utility>

namespace vesk::platform::kde {

namespace {

using wayland_client::Connection;

// The versions this client speaks (KWin 6 offers newer ones; binding at
// these keeps its events to the ones known here).
constexpr std::uint32_t kScreencastVersion = 3;
// The version asked for when binding; missingKWinGlobals also accepts a KWin that offers only 13
// to 15.
constexpr std::uint32_t kWindowManagementVersion = 16;
// window_with_uuid and get_window_by_uuid: windows known by their uuid.
constexpr std::uint32_t kLowestWindowManagementVersion = 13;

// Interfaces only KWin offers, whoever asks: a compositor offering one of
// them is KWin, and a missing privileged global is worth telling about.
constexpr std::string_view kKWinMarkers[] = {"org_kde_plasma_virtual_desktop_management", "kde_output_device_v2",
                                             "org_kde_kwin_outputdevice"};

// The time until the deadline, at least 1 ms. With 0.4 ms left the cast truncates to 0, and 40 ms
// past the deadline it gives -40; both become 1, so a wait never gets a zero or negative timeout.
std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(1));
}

// The data is the PlasmaWindow that track() registered. It is allocated on its own, so its address
// holds while windows_ grows.
PlasmaWindow& windowOf(void* data) { return *static_cast<PlasmaWindow*>(data); }

// Named, so that a newer protocol file's later events (never sent at the
// version bound) stay null instead of shifting these.
const org_kde_plasma_window_listener kWindowListener = [] {
  org_kde_plasma_window_listener l{};
  l.title_changed = [](void* data, org_kde_plasma_window*, const char* title) {
    // A std::string must not be assigned a null pointer, hence the empty text.
    windowOf(data).title = title != nullptr ? title : "";
  };
  l.app_id_changed = [](void* data, org_kde_plasma_window*, const char* appId) {
    windowOf(data).appId = appId != nullptr ? appId : "";
  };
  l.state_changed = [](void* data, org_kde_plasma_window*, std::uint32_t flags) { windowOf(data).state = flags; };
  // Events of no interest still need a function, since libwayland aborts when an event arrives for
  // a null entry.
  l.virtual_desktop_changed = [](void*, org_kde_plasma_window*, std::int32_t) {};
  l.themed_icon_name_changed = [](void*, org_kde_plasma_window*, const char*) {};
  // Only marks the entry; findWindow and windows() skip it from then on. Erasing it here would
  // destroy the proxy inside its own callback and leave pointers handed out earlier dangling.
  l.unmapped = [](void* data, org_kde_plasma_window*) { windowOf(data).unmapped = true; };
  // Ends the first batch of properties. Before it, title or geometry may still be missing, so the
  // lookups hide the window.
  l.initial_state = [](void* data, org_kde_plasma_window*) { windowOf(data).described = true; };
  l.parent_window = [](void*, org_kde_plasma_window*, org_kde_plasma_window*) {};
  l.geometry = [](void* data, org_kde_plasma_window*, std::int32_t x, std::int32_t y, std::uint32_t width,
                  std::uint32_t height) {
    auto& w = windowOf(data);
    w.x = x;
    w.y = y;
    w.width = width;
    w.height = height;
  };
  l.icon_changed = [](void*, org_kde_plasma_window*) {};
  l.pid_changed = [](void* data, org_kde_plasma_window*, std::uint32_t pid) { windowOf(data).pid = pid; };
  l.virtual_desktop_entered = [](void*, org_kde_plasma_window*, const char*) {};
  l.virtual_desktop_left = [](void*, org_kde_plasma_window*, const char*) {};
  l.application_menu = [](void*, org_kde_plasma_window*, const char*, const char*) {};
  l.activity_entered = [](void*, org_kde_plasma_window*, const char*) {};
  l.activity_left = [](void*, org_kde_plasma_window*, const char*) {};
  l.resource_name_changed = [](void*, org_kde_plasma_window*, const char*) {};
  return l;
}();

}  // namespace

void destroyScreencast(zkde_screencast_unstable_v1* screencast) { zkde_screencast_unstable_v1_destroy(screencast); }
void destroyWindowManagement(org_kde_plasma_window_management* management) {
  org_kde_plasma_window_management_destroy(management);
}
void destroyPlasmaWindow(org_kde_plasma_window* window) {
  // The destroy request exists only from this version on, and sending it to an older object would
  // be a protocol error. Below it, just the client's side of the proxy is freed.
  if (org_kde_plasma_window_get_version(window) >= ORG_KDE_PLASMA_WINDOW_DESTROY_SINCE_VERSION) {
    org_kde_plasma_window_destroy(window);
  } else {
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(window));
  }
}
void closeScreencastStream(zkde_screencast_stream_unstable_v1* stream) {
  zkde_screencast_stream_unstable_v1_close(stream);
}

// Gives nothing when both globals are usable, an empty string when no sign of KWin is found, else
// the reason. With the screen cast global present, window management 16 gives nothing, 12 gives
// the "older than 13" text, and 0 gives "does not offer".
std::optional<std::string> missingKWinGlobals(const Connection& c) {
  const bool screencast = c.offeredVersion(zkde_screencast_unstable_v1_interface.name) > 0;
  const std::uint32_t windows = c.offeredVersion(org_kde_plasma_window_management_interface.name);
  if (screencast && windows >= kLowestWindowManagementVersion) return std::nullopt;
  // Either privileged global proves KWin by itself; the markers matter when KWin withholds both
  // from this process.
  const bool kwin = screencast || windows > 0 ||
                    std::any_of(std::begin(kKWinMarkers), std::end(kKWinMarkers),
                                [&c](std::string_view marker) { return c.offeredVersion(marker) > 0; });
  if (!kwin) return std::string();
  // Both are offered here, so only the version can have failed the test above.
  if (screencast && windows > 0) {
    return "KWin " + c.socketName() + " offers org_kde_plasma_window_management version " + std::to_string(windows) +
           ", older than " + std::to_string(kLowestWindowManagementVersion);
  }
  // At least one global is absent by now, so the text ends up naming one, or both joined by "and".
  std::string missing;
  if (!screencast) missing = zkde_screencast_unstable_v1_interface.name;
  if (windows == 0) {
    if (!missing.empty()) missing += " and ";
    missing += org_kde_plasma_window_management_interface.name;
  }
  return "KWin " + c.socketName() + " does not offer " + missing +
         " to this process (KWin grants them to a program an installed .desktop file names, with "
         "X-KDE-Wayland-Interfaces)";
}

Result<std::unique_ptr<KWinConnection>> KWinConnection::open(const wayland_client::CompositorAddress& address,
                                                             std::chrono::milliseconds timeout, bool listWindows) {
  // Connecting may use the whole timeout; the round trips get what remains of it.
  const auto deadline = Clock::now() + timeout;
  auto connection = Connection::open(address, timeout);
  if (!connection) return base::unexpected(connection.error());
  if (auto missing = missingKWinGlobals(**connection)) {
    if (missing->empty()) {
      return base::unexpected(Error{"the Wayland compositor " + (*connection)->socketName() + " is not KWin"});
    }
    return base::unexpected(Error{*missing});
  }
  std::unique_ptr<KWinConnection> k(new KWinConnection());
  k->connection_ = std::move(*connection);
  k->screencast_.reset(static_cast<zkde_screencast_unstable_v1*>(
      k->connection_->bindGlobal(zkde_screencast_unstable_v1_interface, kScreencastVersion)));
  // An output's cast needs no window list. Without it findWindow finds nothing and windows() is
  // empty.
  if (!listWindows) return k;
  k->management_.reset(static_cast<org_kde_plasma_window_management*>(
      k->connection_->bindGlobal(org_kde_plasma_window_management_interface, kWindowManagementVersion)));
  // Static because libwayland keeps the pointer to the listener rather than a copy.
  static const org_kde_plasma_window_management_listener listener = [] {
    org_kde_plasma_window_management_listener l{};
    l.show_desktop_changed = [](void*, org_kde_plasma_window_management*, std::uint32_t) {};
    // Windows come by uuid too (window_with_uuid, version 13 and later).
    l.window = [](void*, org_kde_plasma_window_management*, std::uint32_t) {};
    l.stacking_order_changed = [](void*, org_kde_plasma_window_management*, wl_array*) {};
    l.stacking_order_uuid_changed = &KWinConnection::onStackingOrder;
    l.window_with_uuid = &KWinConnection::onWindow;
    return l;
  }();
  // The connection object is the callbacks' data, which is why it is on the heap before any event
  // is handled.
  org_kde_plasma_window_management_add_listener(k->management_.get(), &listener, k.get());
  // First the windows and the stacking order, then what each window says
  // about itself (asked for while the first answers were handled).
  if (auto e = k->connection_->roundtrip(left(deadline))) return base::unexpected(*e);
  // A window first announced during this round trip may not be described yet; it stays hidden
  // until a later dispatch brings its initial state.
  if (auto e = k->connection_->roundtrip(left(deadline))) return base::unexpected(*e);
  return k;
}

// Proxies must go while their display is still open: windows first, then the globals they came
// from. The connection_ member is destroyed after this body.
KWinConnection::~KWinConnection() {
  windows_.clear();
  management_.reset();
  screencast_.reset();
}

void KWinConnection::onWindow(void* data, org_kde_plasma_window_management*, std::uint32_t, const char* uuid) {
  // libwayland owns the string only for the length of the callback; track() takes its own copy.
  if (uuid != nullptr) static_cast<KWinConnection*>(data)->track(uuid);
}

// Each event replaces the whole order, bottom-most window first. Empty parts are dropped, so
// "a;b;" and "a;;b" both give a, b.
void KWinConnection::onStackingOrder(void* data, org_kde_plasma_window_management*, const char* uuids) {
  auto* k = static_cast<KWinConnection*>(data);
  k->stacking_.clear();
  std::string_view rest(uuids != nullptr ? uuids : "");
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view one = rest.substr(0, end);
    if (!one.empty()) k->stacking_.emplace_back(one);
    // The last part has no separator. Going on would add 1 to npos, which wraps to 0, remove
    // nothing and loop forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// A uuid announced again is ignored while its window lives; after an unmap it gets a fresh entry
// beside the old one.
void KWinConnection::track(std::string uuid) {
  for (const auto& w : windows_) {
    if (w->uuid == uuid && !w->unmapped) return;
  }
  auto w = std::make_unique<PlasmaWindow>();
  w->uuid = std::move(uuid);
  w->proxy.reset(org_kde_plasma_window_management_get_window_by_uuid(management_.get(), w->uuid.c_str()));
  // Attached before control returns to the dispatcher, so no event of the new window is missed.
  org_kde_plasma_window_add_listener(w->proxy.get(), &kWindowListener, w.get());
  windows_.push_back(std::move(w));
}

// Walks the stacking order backwards to put the front-most first, then appends described windows
// the order does not name. With the order a, b, c and an unstacked d, the result is c, b, a, d.
// The pointers belong to this connection.
std::vector<const PlasmaWindow*> KWinConnection::windows() const {
  std::vector<const PlasmaWindow*> out;
  for (auto it = stacking_.rbegin(); it != stacking_.rend(); ++it) {
    if (const PlasmaWindow* w = findWindow(*it)) out.push_back(w);
  }
  for (const auto& w : windows_) {
    if (w->described && !w->unmapped && std::find(out.begin(), out.end(), w.get()) == out.end()) {
      out.push_back(w.get());
    }
  }
  return out;
}

// Null for a window that is unknown, not yet described or unmapped; the streams take null as the
// window being gone. The scan goes on past an unmapped entry, as a live one with the same uuid may
// follow.
const PlasmaWindow* KWinConnection::findWindow(std::string_view uuid) const {
  for (const auto& w : windows_) {
    if (w->uuid == uuid && w->described && !w->unmapped) return w.get();
  }
  return nullptr;
}

// The entries are positional and must keep the protocol's order: closed, created, failed. They
// only store the outcome for waitForNode; closed_ also matters later, when a running stream checks
// its cast.
const zkde_screencast_stream_unstable_v1_listener ScreencastRequest::kListener = {
    [](void* data, zkde_screencast_stream_unstable_v1*) { static_cast<ScreencastRequest*>(data)->closed_ = true; },
    [](void* data, zkde_screencast_stream_unstable_v1*, std::uint32_t node) {
      static_cast<ScreencastRequest*>(data)->node_ = node;
    },
    [](void* data, zkde_screencast_stream_unstable_v1*, const char* error) {
      // A refusal without a text still sets failed_, so the wait ends.
      static_cast<ScreencastRequest*>(data)->failed_ = error != nullptr ? error : "";
    },
};

ScreencastRequest::ScreencastRequest(zkde_screencast_stream_unstable_v1* stream) : stream_(stream) {
  // The callbacks write through `this`, so a request must stay at one address; the factories
  // therefore return it in a unique_ptr.
  zkde_screencast_stream_unstable_v1_add_listener(stream_.get(), &kListener, this);
}

// Returns before KWin has answered; a refusal shows up only in waitForNode.
std::unique_ptr<ScreencastRequest> ScreencastRequest::window(zkde_screencast_unstable_v1* screencast,
                                                             const std::string& uuid, Pointer pointer) {
  return std::unique_ptr<ScreencastRequest>(new ScreencastRequest(
      zkde_screencast_unstable_v1_stream_window(screencast, uuid.c_str(), static_cast<std::uint32_t>(pointer))));
}

// The output must come from the same connection as the screencast object, since Wayland objects
// have no meaning on another one.
std::unique_ptr<ScreencastRequest> ScreencastRequest::output(zkde_screencast_unstable_v1* screencast, wl_output* output,
                                                             Pointer pointer) {
  return std::unique_ptr<ScreencastRequest>(new ScreencastRequest(
      zkde_screencast_unstable_v1_stream_output(screencast, output, static_cast<std::uint32_t>(pointer))));
}

Result<std::uint32_t> ScreencastRequest::waitForNode(KWinConnection& kwin, Clock::time_point deadline,
                                                     const std::string& what) {
  // One dispatch may bring only unrelated events, hence the loop. The answer is tested before the
  // clock, so one that has already arrived counts even past the deadline.
  while (!node_ && !failed_ && !closed_) {
    if (Clock::now() >= deadline) {
      return base::unexpected(Error{"KWin did not start the screen cast of " + what + " in time"});
    }
    if (auto e = kwin.connection().dispatchOnce(deadline)) return base::unexpected(*e);
  }
  // Tested before closed_, so that KWin's reason wins when both came. Both precede the node, so a
  // cast that started and ended within one dispatch is reported as an error and its node is not
  // returned.
  if (failed_) return base::unexpected(Error{"KWin refused the screen cast of " + what + ": " + *failed_});
  if (closed_) return base::unexpected(Error{"KWin ended the screen cast of " + what + " before it started"});
  return *node_;
}

}  // namespace vesk::platform::kde
