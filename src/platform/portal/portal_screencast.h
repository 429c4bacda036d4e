#pragma once

// The ScreenCast portal (org.freedesktop.portal.ScreenCast of
// xdg-desktop-portal on the session bus), spoken through GDBus directly: the
// few calls are plain request/response pairs over the bus connection this
// backend already keeps, so a client library (libportal) would add a second
// main-loop model and a dependency for no gain. The portal asks the user
// through the desktop's own dialog which monitor or window to share, unless
// a restore token from an earlier choice lets it skip the dialog.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "platform/capture_service.h"
#include "platform/dbus/session_bus.h"

namespace vesk::platform::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

// What the portal may be asked to share (its source-type bits).
enum class PortalSource : std::uint32_t { monitor = 1, window = 2 };

// The ScreenCast portal's source types, or why there is none (no portal on
// the bus, or one without screen casts).
Result<std::uint32_t> portalSourceTypes(dbus::BusConnection& bus, std::chrono::milliseconds timeout);

// How a portal session ended before it streamed.
struct PortalRefusal {
  enum class Kind {
    cancelled,  // the user dismissed the dialog (response 1)
    failed,     // the portal or its backend failed (response 2, or a call failed), or nobody answered in time
    // SelectSources failed while a restore token was given (the portal refuses
    // a token it takes for malformed); asking again without it may succeed.
    tokenRefused,
    stopped,  // the request's `cancel` was cancelled while it waited
  };
  Kind kind = Kind::failed;
  std::string reason;
};

// One running portal screen cast: the session, the PipeWire remote the portal
// opened for it, and its node. Ends (the portal session closed) when destroyed.
class PortalCast {
 public:
  struct Request {
    PortalSource source = PortalSource::window;
    bool cursor = true;                            // embedded pointer, else none
    std::string restoreToken;                      // from an earlier choice; empty: none
    bool persist = true;                           // ask for a token of this choice; false: the choice is not kept
    std::chrono::milliseconds setUpTimeout{5000};  // for the calls before the dialog
    // How long the dialog may stay unanswered (then it is closed); the
    // portal's own limit may be shorter.
    std::chrono::milliseconds choiceTimeout{kChoiceTimeout};
    // When cancelled (from any thread) while the portal waits for the
    // person's choice, the wait gives up at once; null: never.
    GCancellable* cancel = nullptr;
    // Called on this thread right before that wait begins.
    std::function<void()> choosing;
  };
  // The longest a person is given to answer the dialog.
  static constexpr std::chrono::milliseconds kChoiceTimeout{std::chrono::seconds(60)};

  // Creates a session, selects sources (persisting the choice until it is
  // revoked), starts it (the dialog, or none with a valid restore token) and
  // opens its PipeWire remote. A request the portal leaves unanswered in
  // time, or that is given up for `cancel`, is closed (Request.Close), and
  // so is the session made for it (Session.Close). Answers of a form other
  // than the portal's are ignored.
  static base::Expected<PortalCast, PortalRefusal> start(dbus::BusConnection& bus, const Request& request);

  PortalCast(PortalCast&& o) noexcept;
  PortalCast& operator=(PortalCast&&) = delete;
  PortalCast(const PortalCast&) = delete;
  PortalCast& operator=(const PortalCast&) = delete;
  ~PortalCast();

  std::uint32_t nodeId() const { return nodeId_; }
  // The PipeWire remote's descriptor, handed over once (none afterwards).
  base::UniqueFd takeRemote();
  // The token that lets the next session of the same choice skip the dialog
  // (empty when the portal gave none). Single-use: each start gives a new one.
  const std::string& restoreToken() const { return restoreToken_; }
  // The stream's size as the portal reports it (0 when unknown).
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }

 private:
  PortalCast(dbus::BusConnection* bus, std::string session) : bus_(bus), session_(std::move(session)) {}
  dbus::BusConnection* bus_;
  std::string session_;  // object path; empty once moved from
  std::uint32_t nodeId_ = 0;
  base::UniqueFd remote_;
  std::string restoreToken_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
};

}  // namespace vesk::platform::portal
