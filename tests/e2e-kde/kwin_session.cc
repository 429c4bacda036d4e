/*
 * Runs a private headless KWin for a test and starts test windows on it as child processes. The
 * audio session comes first, because its runtime directory and environment are what KWin and its
 * clients share. The constructor returns only once KWin's socket exists, and clientEnv() then
 * points programs at that socket. Both ways of opening a window end in startWindow(), which waits
 * until the window is mapped and returns the number that closeWindow() and paintWindow() take. The
 * free functions run the tool's list command and search the JSON it prints.
 */
#include "kwin_session.h"

#include <signal.h>

#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "capture.h"
#include "files.h"
#include "wayland_support.h"

namespace vesk::e2e::kde {
namespace {

// Bounds the start of KWin and, separately, that of each window.
constexpr Millis kStartTimeout(15000);
// One name in three places that must agree: KWin's -s argument, the socket file the constructor
// waits for, and the clients' WAYLAND_DISPLAY.
constexpr const char* kWaylandName = "vesk-kwin";

}  // namespace

// Parses without exceptions, so bad output gives a discarded value and a failed expectation while
// the test goes on. Exit code 0 is expected even when the list reports an error in its JSON.
Json listOf(const Env& env) {
  const auto r = runCapture({"list"}, env);
  EXPECT_TRUE(r.status && r.status->isExit(0)) << r.err;
  auto j = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j;
}

// The result points into list, so list must outlive it. Displays are passed over, and of several
// windows with the same title the first is returned.
const Json* sourceTitled(const Json& list, const std::string& title) {
  if (!list.is_object() || !list.contains("sources")) return nullptr;
  for (const auto& s : list.at("sources")) {
    if (s.value("kind", "") == "window" && s.value("title", "") == title) return &s;
  }
  return nullptr;
}

// Returns 0 when no window has the title. The id is copied out because the JSON it comes from ends
// with this call.
std::uint64_t windowIdOf(const Env& env, const std::string& title) {
  const Json j = listOf(env);
  const Json* w = sourceTitled(j, title);
  EXPECT_NE(w, nullptr) << j.dump().substr(0, 400);
  return w != nullptr ? w->at("id").get<std::uint64_t>() : 0;
}

KWinSession::KWinSession(Grant grant, bool tone, bool xwayland) : audio_(tone) {
  const auto& r = audio_.runtimeDir();
  if (grant == Grant::desktopEntry) {
    // Where KWin looks for applications: $XDG_DATA_HOME, here $HOME/.local/share.
    const auto folder = r / ".local/share/applications";
    std::filesystem::create_directories(folder);
    std::string entry = readFile(VESK_DESKTOP_ENTRY_TEMPLATE);
    const std::string placeholder = "@VESK_INSTALLED_BINARY@";
    const auto at = entry.find(placeholder);
    if (at == std::string::npos) throw std::runtime_error("the desktop entry names no binary");
    // The path is made absolute so that the entry does not depend on a working directory.
    entry.replace(at, placeholder.size(), std::filesystem::absolute(VESK_CAPTURE_PATH).string());
    writeFile(folder / "vesk-capture.desktop", entry);
  }
  // A plain copy carries no file capability.
  const auto program = r / "kwin_wayland";
  std::filesystem::copy_file("/usr/bin/kwin_wayland", program);
  const auto log = r / "kwin.log";
  SpawnOptions o;
  o.env = audio_.serverEnv();
  // The other two grants leave KWin's check on; they differ only in whether the desktop entry was
  // installed above.
  if (grant == Grant::everyone) o.env.set("KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1");
  o.argv = {program.string(),   "--virtual",
            "--width",          std::to_string(kOutputWidth),
            "--height",         std::to_string(kOutputHeight),
            "--no-lockscreen",  "--no-global-shortcuts",
            "--no-kactivities", "-s",
            kWaylandName};
  // KWin tells the programs it starts which X display its Xwayland has:
  // one of them writes it down.
  const auto xDisplayFile = r / "x-display";
  if (xwayland) {
    const auto tell = r / "tell-x-display";
    // exec puts the sleep in the shell's place, so the program KWin started keeps running after it
    // has written the display.
    writeFile(tell, "#!/bin/sh\necho \"$DISPLAY\" > '" + xDisplayFile.string() + "'\nexec sleep 100000\n");
    std::filesystem::permissions(tell, std::filesystem::perms::owner_all);
    o.argv.insert(o.argv.end(), {"--xwayland", tell.string()});
  }
  o.out = Redirect::toFile(log);
  o.err = Redirect::toFile(log);
  kwin_.emplace(o);
  const auto socket = r / kWaylandName;
  // The wait also ends when KWin exits, hence the second poll() below. The display file is checked
  // for content, since the shell creates it before echo writes to it.
  const bool up = wayland::waitFor(kStartTimeout, [&] {
    return kwin_->poll() || (std::filesystem::exists(socket) && (!xwayland || !readFile(xDisplayFile).empty()));
  });
  if (!up || kwin_->poll()) throw std::runtime_error("KWin did not start\n--- " + log.string() + ":\n" + readFile(log));
  if (xwayland) {
    // echo ends its output with a line feed, which must not get into DISPLAY.
    xDisplay_ = readFile(xDisplayFile);
    while (!xDisplay_.empty() && xDisplay_.back() == '\n') xDisplay_.pop_back();
  }
}

// The windows are KWin's clients, so they go before the compositor does.
KWinSession::~KWinSession() {
  windows_.clear();
  if (kwin_) kwin_->stop(Millis(1000));
}

Env KWinSession::clientEnv(Env base) const {
  base = audio_.clientEnv(std::move(base));
  const Env server = audio_.serverEnv();
  // These replace whatever base held, so a client uses the same directories and bus as KWin. Each
  // key must be set in the server's environment, as its value is dereferenced unchecked.
  for (const char* key : {"XDG_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
    base.set(key, *server.get(key));
  }
  base.set("WAYLAND_DISPLAY", kWaylandName);
  // Keeps clients off any X display inherited from the caller; openXWindow() sets its own
  // afterwards.
  base.unset("DISPLAY");
  return base;
}

int KWinSession::openWindow(const WindowLook& look) {
  char color[8];
  // The mask keeps the number to six digits, which fit the buffer with the closing NUL: 0x40
  // becomes 000040.
  std::snprintf(color, sizeof color, "%06x", static_cast<unsigned>(look.rgb & 0xffffffU));
  SpawnOptions o;
  o.argv = {VESK_WAYLAND_WINDOW_PATH,
            "--title",
            look.title,
            "--app-id",
            look.appId,
            "--color",
            color,
            "--size",
            std::to_string(look.width) + "x" + std::to_string(look.height)};
  if (look.minimized) o.argv.push_back("--minimized");
  o.env = clientEnv();
  return startWindow(std::move(o), "the test window");
}

int KWinSession::openXWindow(const std::string& title, std::uint32_t rgb, int width, int height) {
  if (xDisplay_.empty()) throw std::runtime_error("this KWin runs no Xwayland");
  char color[8];
  std::snprintf(color, sizeof color, "%06x", static_cast<unsigned>(rgb & 0xffffffU));
  SpawnOptions o;
  o.argv = {VESK_TEST_WINDOW_PATH,
            "--title",
            title,
            "--color",
            color,
            "--geometry",
            std::to_string(width) + "x" + std::to_string(height)};
  o.env = clientEnv().set("DISPLAY", xDisplay_);
  return startWindow(std::move(o), "the X test window");
}

int KWinSession::startWindow(SpawnOptions o, const std::string& what) {
  // The number is the window's position in windows_. Entries stay there after a window closes, so
  // numbers remain valid and log names are not reused.
  const int n = static_cast<int>(windows_.size());
  const auto log = audio_.runtimeDir() / ("window-" + std::to_string(n) + ".log");
  o.out = Redirect::toFile(log);
  o.err = Redirect::toFile(log);
  windows_.emplace_back(o);
  Child& window = windows_.back();
  // The window's log must say that it is mapped. The second poll() turns away a window that ended,
  // even if it had mapped before.
  if (!wayland::waitFor(kStartTimeout,
                        [&] { return window.poll() || readFile(log).find("mapped") != std::string::npos; }) ||
      window.poll()) {
    throw std::runtime_error(what + " did not map\n" + readFile(log));
  }
  return n;
}

// n must come from one of the open calls, as it is not checked. The window is asked to end by
// closing its input, and the call returns only after it has.
void KWinSession::closeWindow(int n) {
  auto it = std::next(windows_.begin(), n);
  it->closeIn();
  if (!it->wait(Millis(3000))) throw std::runtime_error("the test window did not end");
}

// Sends one line such as "color ffffff" to the window's input and returns without waiting for the
// new colour to appear.
void KWinSession::paintWindow(int n, std::uint32_t rgb) {
  char line[16];
  std::snprintf(line, sizeof line, "color %06x\n", static_cast<unsigned>(rgb & 0xffffffU));
  if (!std::next(windows_.begin(), n)->writeIn(line)) throw std::runtime_error("the test window is gone");
}

void KWinSession::killCompositor() {
  ::kill(kwin_->pid(), SIGKILL);
  // Collects the killed process. kwin_ stays set, so the destructor still calls stop() on it.
  kwin_->wait(Millis(3000));
}

}  // namespace vesk::e2e::kde
