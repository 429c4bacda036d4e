#pragma once

// A private headless KDE Plasma session for one test: the PipeWire session
// of the Wayland tests (a private runtime folder that is also HOME and the
// XDG folders, a session bus, pipewire, wireplumber, pipewire-pulse with a
// tone playing) plus KWin, headless, with one 1280x720 virtual output, on
// that bus and that PipeWire. KWin runs from a copy of its program in the
// private folder: the installed one carries a file capability, which this
// kind of machine refuses to execute. Test windows are small xdg-shell
// clients of one colour each.

#include <cstdint>
#include <filesystem>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "process.h"
#include "sway_desktop.h"

namespace vesk::e2e::kde {

inline constexpr int kOutputWidth = 1280;
inline constexpr int kOutputHeight = 720;
inline constexpr const char* kOutputName = "Virtual-0";  // KWin's name for its first virtual output

// One test window: its look, and whether it asks to start minimised.
struct WindowLook {
  std::string title;
  std::string appId = "org.vesk.kde-test";
  std::uint32_t rgb = 0x3060c0;
  int width = 640;
  int height = 400;
  bool minimized = false;
};

// To whom KWin offers its screen casts and window list.
enum class Grant {
  everyone,      // every client: its test-only override, KWIN_WAYLAND_NO_PERMISSION_CHECKS
  desktopEntry,  // the program the project's desktop entry names, installed in the session's HOME naming the tool
  nobody,        // none of the tests' programs
};

using Json = nlohmann::ordered_json;

// The tool's list line under `env` (the test fails when it is none).
Json listOf(const Env& env);
// The window titled `title` in a list, or null.
const Json* sourceTitled(const Json& list, const std::string& title);
// The id of the window titled `title` in a fresh list (the test fails, and
// it is 0, when there is none).
std::uint64_t windowIdOf(const Env& env, const std::string& title);

class KWinSession {
 public:
  // Throws std::runtime_error with KWin's log when it does not come up.
  // Without `tone`, the audio server plays nothing until a test does.
  // With `xwayland`, KWin runs an Xwayland server for X clients.
  explicit KWinSession(Grant grant = Grant::everyone, bool tone = true, bool xwayland = false);
  KWinSession(const KWinSession&) = delete;
  KWinSession& operator=(const KWinSession&) = delete;
  ~KWinSession();

  // What a client of this session gets: the runtime folder, the session bus,
  // the Wayland display, the audio server, and no DISPLAY.
  Env clientEnv(Env base = Env::base()) const;

  // Opens a window and waits until KWin has it painted. The window stays
  // until closeWindow or the session's end; returns its number for
  // closeWindow.
  int openWindow(const WindowLook& look);
  // Closes window `n` (its client ends its surface and leaves).
  void closeWindow(int n);
  // Opens an X client's window (vesk-test-window) on KWin's Xwayland and
  // waits until it is mapped and painted; its number for closeWindow. Only
  // in a session made with `xwayland`.
  int openXWindow(const std::string& title, std::uint32_t rgb, int width, int height);
  // Repaints window `n` in `rgb` at once (the commit is sent when this returns).
  void paintWindow(int n, std::uint32_t rgb);
  // Kills KWin (the compositor goes away; the bus and PipeWire stay).
  void killCompositor();
  // The session's private folder (its runtime folder and HOME).
  const std::filesystem::path& runtimeDir() const { return audio_.runtimeDir(); }

 private:
  // Starts a window client with `o`, its output to a log of its own, and
  // waits until it says it mapped; its index.
  int startWindow(SpawnOptions o, const std::string& what);
  wayland::PipeWireTone audio_;
  std::optional<Child> kwin_;
  std::string xDisplay_;  // KWin's Xwayland, when it runs one
  std::list<Child> windows_;
};

}  // namespace vesk::e2e::kde
