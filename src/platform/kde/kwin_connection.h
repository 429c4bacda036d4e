#pragma once

// A client connection to KWin with the two globals it grants only to
// programs it knows (by their installed .desktop file): the screen casts
// (zkde_screencast_unstable_v1) and the window list
// (org_kde_plasma_window_management), over the shared Wayland connection
// (outputs, bounded dispatch). Every wait is bounded by a deadline.
//
// Threading: one thread at a time. Not movable (the protocol listeners point
// at it and its windows); held by unique_ptr.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plasma-window-management-client-protocol.h"
#include "platform/capture_service.h"
#include "platform/wayland_client/compositor_address.h"
#include "platform/wayland_client/wayland_connection.h"
#include "zkde-screencast-unstable-v1-client-protocol.h"

namespace vesk::platform::kde {

using wayland_client::Clock;

void destroyScreencast(zkde_screencast_unstable_v1* screencast);
void destroyWindowManagement(org_kde_plasma_window_management* management);
void destroyPlasmaWindow(org_kde_plasma_window* window);
void closeScreencastStream(zkde_screencast_stream_unstable_v1* stream);

// One window as KWin's window list describes it.
struct PlasmaWindow {
  std::string uuid;
  wayland_client::Proxy<org_kde_plasma_window, &destroyPlasmaWindow> proxy;
  std::string title;
  std::string appId;
  std::uint32_t state = 0;  // ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_* bits
  std::int32_t x = 0;       // geometry in the layout, logical
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pid = 0;
  bool described = false;  // KWin has sent its initial state
  bool unmapped = false;   // the window is gone

  bool minimized() const { return (state & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MINIMIZED) != 0; }
};

// Why the compositor behind `c` cannot serve KDE captures: KWin without the
// two globals for this process (the reason says so and how KWin grants
// them), or empty when it does not look like KWin at all (nothing worth
// telling); nothing when both are offered.
std::optional<std::string> missingKWinGlobals(const wayland_client::Connection& c);

class KWinConnection {
 public:
  // Connects to the compositor at `address` and binds the screen casts and,
  // with `listWindows`, the window list, whose windows are all described
  // before it returns; all within `timeout`. Fails with missingKWinGlobals'
  // reason when KWin does not offer them here.
  static Result<std::unique_ptr<KWinConnection>> open(const wayland_client::CompositorAddress& address,
                                                      std::chrono::milliseconds timeout, bool listWindows);

  KWinConnection(const KWinConnection&) = delete;
  KWinConnection& operator=(const KWinConnection&) = delete;
  ~KWinConnection();

  wayland_client::Connection& connection() { return *connection_; }
  zkde_screencast_unstable_v1* screencast() const { return screencast_.get(); }

  // The windows still there, front-most first (KWin's stacking order; those
  // it has not placed in it yet last).
  std::vector<const PlasmaWindow*> windows() const;
  // The window of that uuid that is still there and described, or null.
  const PlasmaWindow* findWindow(std::string_view uuid) const;

 private:
  KWinConnection() = default;
  static void onWindow(void* data, org_kde_plasma_window_management* management, std::uint32_t id, const char* uuid);
  static void onStackingOrder(void* data, org_kde_plasma_window_management* management, const char* uuids);
  void track(std::string uuid);

  std::unique_ptr<wayland_client::Connection> connection_;
  // Destroyed before the connection.
  wayland_client::Proxy<zkde_screencast_unstable_v1, &destroyScreencast> screencast_;
  wayland_client::Proxy<org_kde_plasma_window_management, &destroyWindowManagement> management_;
  std::vector<std::unique_ptr<PlasmaWindow>> windows_;
  std::vector<std::string> stacking_;  // bottom-most first, as KWin sends it
};

// One screen cast KWin makes for this client: asked for, then the PipeWire
// node it is on, or KWin's refusal, or its end. Closing it (destruction) ends
// the cast. Owned on the thread of its connection, and destroyed before it.
class ScreencastRequest {
 public:
  enum class Pointer : std::uint32_t {
    hidden = ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_HIDDEN,
    embedded = ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_EMBEDDED,
  };
  static std::unique_ptr<ScreencastRequest> window(zkde_screencast_unstable_v1* screencast, const std::string& uuid,
                                                   Pointer pointer);
  static std::unique_ptr<ScreencastRequest> output(zkde_screencast_unstable_v1* screencast, wl_output* output,
                                                   Pointer pointer);
  ScreencastRequest(const ScreencastRequest&) = delete;
  ScreencastRequest& operator=(const ScreencastRequest&) = delete;
  ~ScreencastRequest() = default;

  // Dispatches `kwin` until KWin has answered or `deadline` passed: the node,
  // or why there is none (KWin's own message when it refused), naming
  // `what` ("window 12").
  Result<std::uint32_t> waitForNode(KWinConnection& kwin, Clock::time_point deadline, const std::string& what);
  // KWin ended the cast (the window closed, the output went).
  bool closed() const { return closed_; }

 private:
  explicit ScreencastRequest(zkde_screencast_stream_unstable_v1* stream);
  static const zkde_screencast_stream_unstable_v1_listener kListener;
  wayland_client::Proxy<zkde_screencast_stream_unstable_v1, &closeScreencastStream> stream_;
  std::optional<std::uint32_t> node_;
  std::optional<std::string> failed_;
  bool closed_ = false;
};

}  // namespace vesk::platform::kde
