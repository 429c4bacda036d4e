#pragma once

// Private Wayland services for one test: a headless sway (run as user 65534,
// since sway refuses to run as root) with a known desktop, foot windows of
// known colours at known places, a PipeWire audio server with a null sink
// playing a tone, and a bare compositor without screen copies. Each object
// starts its service in its constructor (throwing std::runtime_error with the
// service's log when it does not come up in time) and ends it in its
// destructor.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "temp_dir.h"

struct wl_display;

namespace vesk::e2e::wayland {

inline constexpr std::uint32_t kBackground = 0x203040;
inline constexpr int kOutputWidth = 1280;
inline constexpr int kOutputHeight = 720;

bool waitFor(Millis timeout, const std::function<bool()>& done);

// The foot options for a test window painted `rgb` all over (background and
// cursor) at exactly the size the compositor gives it, in the spelling of the
// foot installed here: 1.17 made floating windows snap to whole cells unless
// told not to, 1.23 moved the cursor colour into the colour section, 1.26
// renamed that section "colors-dark" (1.28 dropped the old names, which then
// leave foot's own colours).
std::vector<std::string> footWindowOptions(std::uint32_t rgb);

// What the test asks sway to do with one window when it appears.
struct WindowPlace {
  std::string appId;
  int x = 0;
  int y = 0;
  int width = 400;
  int height = 300;
};

struct SwayOptions {
  std::vector<WindowPlace> places;  // floating, at these rectangles
};

// A window as sway's tree describes it.
struct TreeWindow {
  std::uint32_t id = 0;
  std::string appId;
  std::string title;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool focused = false;
  std::string toplevelIdentifier;  // in the toplevel list (sway 1.11 and later); empty before
};

class Sway {
 public:
  explicit Sway(SwayOptions options = {});
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;
  ~Sway();

  // Everything a client needs for this compositor: XDG_RUNTIME_DIR,
  // WAYLAND_DISPLAY and SWAYSOCK, and no DISPLAY.
  Env clientEnv(Env base = Env::base()) const;
  const std::filesystem::path& runtimeDir() const { return dir_.path(); }

  // Opens a foot window painted `rgb`, titled `title`, and waits until sway
  // shows it; its sway container. The terminal runs `command` (sh -c text;
  // by default it only waits).
  TreeWindow openWindow(const std::string& appId, const std::string& title, std::uint32_t rgb,
                        const std::string& command = "sleep 120");
  // Ends the window's process.
  void closeWindow(const std::string& appId);
  // Runs a sway command (swaymsg), throwing when it fails.
  void command(const std::string& text);
  std::vector<TreeWindow> windows() const;
  std::optional<TreeWindow> window(const std::string& appId) const;
  // Kills the compositor.
  void kill();

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  std::filesystem::path ipc_;
  std::optional<Child> sway_;
  std::list<std::pair<std::string, Child>> windows_;
};

// A PipeWire session (bus, pipewire, wireplumber, pipewire-pulse) with a null
// sink as default that plays a 440 Hz tone of amplitude kAmplitude.
class PipeWireTone {
 public:
  static constexpr double kFrequency = 440.0;
  static constexpr double kAmplitude = 0.5;

  // Without `playing`, the null sink plays nothing until a test plays into it.
  explicit PipeWireTone(bool playing = true);
  PipeWireTone(const PipeWireTone&) = delete;
  PipeWireTone& operator=(const PipeWireTone&) = delete;
  ~PipeWireTone();
  // `base` plus what a libpulse client needs to reach this server.
  Env clientEnv(Env base) const;
  // What its servers run with: a private runtime folder (also HOME and the
  // XDG folders) and its session bus, for other services of the same session.
  Env serverEnv() const;
  const std::filesystem::path& runtimeDir() const { return dir_.path(); }

  // Expects (gtest) the last half second of `interleaved`, 48 kHz stereo
  // samples captured well after the start, to be this tone on both channels.
  static void expectInTail(const std::vector<float>& interleaved);

 private:
  TempDir dir_;
  std::list<Child> children_;  // newest last; ended newest first
};

// A headless weston (no screen copies, no session bus) that runs Xwayland:
// the Wayland session where only an X server is left, and that X server
// shows none of the Wayland desktop.
class WestonWithXwayland {
 public:
  static constexpr int kWidth = 800;
  static constexpr int kHeight = 600;

  WestonWithXwayland();
  WestonWithXwayland(const WestonWithXwayland&) = delete;
  WestonWithXwayland& operator=(const WestonWithXwayland&) = delete;
  ~WestonWithXwayland();
  // XDG_RUNTIME_DIR, WAYLAND_DISPLAY and DISPLAY (its Xwayland), no bus.
  Env clientEnv(Env base = Env::base()) const;
  // ":N", the display of its Xwayland (which weston starts at the first
  // X client).
  const std::string& xDisplay() const { return xDisplay_; }

 private:
  TempDir dir_;
  std::string xDisplay_;
  std::optional<Child> weston_;
};

// A compositor that offers only wl_shm and wl_output: no screen copies.
class BareCompositor {
 public:
  BareCompositor();
  BareCompositor(const BareCompositor&) = delete;
  BareCompositor& operator=(const BareCompositor&) = delete;
  ~BareCompositor();
  Env clientEnv(Env base = Env::base()) const;

 private:
  TempDir dir_;
  wl_display* display_ = nullptr;
  std::thread thread_;
};

}  // namespace vesk::e2e::wayland
