#pragma once

// A private headless GNOME session for one test: the PipeWire session of the
// Wayland tests (a private runtime folder that is also HOME and the XDG
// folders, a session bus, pipewire, wireplumber, pipewire-pulse with a tone
// playing) plus mutter, headless, with one 1280x720 virtual monitor, on that
// bus and that PipeWire. Foot windows of known colours show on it. Everything
// runs as root inside the private folder (under /tmp, never in the source or
// build tree), so nothing writes into root's home.

#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "sway_desktop.h"

namespace vesk::e2e::gnome {

inline constexpr int kMonitorWidth = 1280;
inline constexpr int kMonitorHeight = 720;
inline constexpr const char* kConnector = "Meta-0";  // mutter's name for its first virtual monitor
// A second virtual monitor, to the right of the first, when a session asks for one.
inline constexpr int kSecondWidth = 640;
inline constexpr int kSecondHeight = 480;
inline constexpr const char* kSecondConnector = "Meta-1";

// Which compositor the session runs: plain mutter, or gnome-shell (mutter
// with the shell, which lists windows to its own portal) with a stand-in
// system bus, without which it does not start.
enum class Compositor { mutter, shell };

// What the portal's backend double does where a dialog would ask.
struct PortalDouble {
  std::string windowTitle;        // empty: share the monitor; else this window (gnome-shell only)
  std::uint32_t sourceTypes = 3;  // what the portal says it shares: bits 1 monitor, 2 window
};

class MutterSession {
 public:
  // Throws std::runtime_error with the compositor's log when it does not come
  // up. Without `tone`, the audio server plays nothing until a test does.
  // With `secondMonitor`, mutter has a second, smaller monitor (Meta-1).
  explicit MutterSession(Compositor compositor = Compositor::mutter, bool tone = true, bool secondMonitor = false);
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;
  ~MutterSession();

  // What a client of this session gets: the runtime folder, the session
  // bus, the Wayland display, the audio server, and no DISPLAY.
  Env clientEnv(Env base = Env::base()) const;
  std::string busAddress() const;
  std::filesystem::path pipewireSocket() const;
  // The session's private folder (its runtime folder and HOME).
  const std::filesystem::path& runtimeDir() const { return audio_.runtimeDir(); }

  // Opens a foot window painted `rgb`, maximized over the monitor when asked,
  // running `command` in sh, and waits a moment for it to be painted.
  void openWindow(const std::string& title, std::uint32_t rgb, bool maximized,
                  const std::string& command = "sleep 120");
  // Puts the pointer at (x, y) of the monitor through a remote-desktop
  // session of mutter's, kept for the session's life (a headless mutter has
  // no pointer otherwise). Once per session: mutter shows no pointer again
  // once that device is gone.
  void placePointer(int x, int y);
  // Takes the monitor `connector` out of mutter's layout (as disabling it in
  // the display settings does), and waits until mutter says its monitors
  // changed.
  void removeMonitor(const std::string& connector);
  // Kills mutter (the compositor goes away; the bus and PipeWire stay).
  void killCompositor();

  // Starts the real ScreenCast portal (xdg-desktop-portal) on this session's
  // bus, with the test double of a portal backend (portal_double.py) as its
  // only backend; the double shares mutter's monitor.
  void startPortal(const PortalDouble& double_ = {});
  // What the double answers from now on where a dialog would ask: "approve",
  // "cancel", "fail", "hang" (never), or at SelectSources "cancel-select",
  // "fail-select"; or "refuse-restore": a restored choice fails at
  // SelectSources, a dialog approves.
  void setPortalAnswer(const std::string& answer);
  // How many dialogs the double has shown.
  int portalDialogs() const;
  // The portal cursor mode of each SelectSources the double was asked, in
  // order (1 hidden, 2 embedded).
  std::vector<int> portalCursorModes() const;
  // The persist mode of each SelectSources the double was asked, in order
  // (0 the choice is not kept, 2 kept until revoked).
  std::vector<int> portalPersistModes() const;
  // What the double was asked to close, in order: "request", "session".
  std::vector<std::string> portalCloses() const;
  // Stops the portal frontend (SIGSTOP), as a hung portal is, or lets it go on.
  void freezePortal(bool frozen);
  // Ends every portal cast from the desktop's side, as the user stopping
  // the sharing does: the casts' nodes go, the sessions close.
  void endPortalCasts();
  // Stores a choice in the portal's permission store under `token`, as an
  // earlier approval would have (the double's restore data for Meta-0).
  void seedPermission(const std::string& token);
  // The folder the tool keeps restore tokens in for this session's user.
  std::filesystem::path tokenFolder() const;

 private:
  // What the session's own processes run with: the audio session's
  // environment and a Wayland session type, as a GNOME login sets it (GNOME's
  // portal backend offers screen casts only on a session it knows to be
  // Wayland, and only settings otherwise).
  Env sessionEnv() const;

  wayland::PipeWireTone audio_;
  std::optional<Child> systemBus_;
  std::optional<Child> mutter_;
  std::list<Child> windows_;
  std::optional<Child> pointer_;
  std::list<Child> portal_;  // the double, then the frontend; ended newest first
};

}  // namespace vesk::e2e::gnome
