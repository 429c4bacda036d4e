/*
 * Gives Wayland tests their private servers: a headless sway with foot terminals as windows, a
 * PipeWire stack with a tone, a nearly empty compositor on a thread of the test process, and a
 * weston with Xwayland. The constructors start these around a temporary folder and wait for the
 * sockets or display that clientEnv() then points clients to. Sway's windows are read back by
 * asking swaymsg for its tree and flattening the JSON. Sway and PipeWireTone stop clients before
 * the servers they talk to.
 */
#include "sway_desktop.h"

#include "files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "media.h"

namespace vesk::e2e::wayland {
namespace {

constexpr Millis kStartTimeout(10000);
// Has to stay equal to the ids chown() gets in Sway's constructor, or sway could not create its
// sockets in the folder.
constexpr const char* kNobody = "65534";

std::string hexColor(std::uint32_t rgb) {
  char b[8];
  std::snprintf(b, sizeof b, "%06x", static_cast<unsigned>(rgb & 0xffffffU));
  return b;
}

// Runs argv as user 65534.
std::vector<std::string> asNobody(std::vector<std::string> argv) {
  // setpriv changes the ids and then executes the program in its own place, so the Child's pid is
  // the program's and signals reach it directly. Changing ids needs privileges, as chown() below
  // does.
  std::vector<std::string> full = {"setpriv", std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                                   "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

Completed runChecked(const std::vector<std::string>& argv, const Env& env) {
  SpawnOptions o;
  o.argv = argv;
  o.env = env;
  auto r = runToEnd(o, Millis(10000));
  if (!r.status || !r.status->isExit(0)) {
    throw std::runtime_error(argv[0] + " failed (" + (r.status ? r.status->describe() : std::string("timed out")) +
                             "): " + r.err + r.out);
  }
  return r;
}

void walk(const nlohmann::json& node, std::vector<TreeWindow>& out) {
  // contains() has to come first, since operator[] on a const object requires the key to exist.
  // Nodes without an app_id text are only descended into.
  if (node.contains("app_id") && node["app_id"].is_string() && node.value("type", "") != "workspace") {
    TreeWindow w;
    w.id = node.at("id").get<std::uint32_t>();
    w.appId = node["app_id"].get<std::string>();
    w.title = node.value("name", "");
    const auto& r = node.at("rect");
    const auto& inner = node.at("window_rect");
    // window_rect is relative to rect, so the sum is the content's place in the layout: rect at
    // 100,50 and window_rect at 2,2 give 102,52.
    w.x = r.at("x").get<int>() + inner.at("x").get<int>();
    w.y = r.at("y").get<int>() + inner.at("y").get<int>();
    w.width = inner.at("width").get<int>();
    w.height = inner.at("height").get<int>();
    w.focused = node.value("focused", false);
    w.toplevelIdentifier = node.value("foreign_toplevel_identifier", "");
    out.push_back(w);
  }
  // Windows with a configured place float, and sway lists those apart from tiled ones; without the
  // second key they would be missing.
  for (const char* key : {"nodes", "floating_nodes"}) {
    if (node.contains(key)) {
      for (const auto& c : node[key]) walk(c, out);
    }
  }
}

}  // namespace

// Asks the installed foot for its version, since option names differ between releases: 1.28 gets
// colors-dark.background and colors-dark.cursor, 1.24 gets colors.background and colors.cursor,
// 1.20 gets colors.background and cursor.color. The cursor takes the background colour for both
// its values, so it does not show in a plain window.
std::vector<std::string> footWindowOptions(std::uint32_t rgb) {
  SpawnOptions o;
  o.argv = {"foot", "--version"};
  const auto r = runToEnd(o, Millis(5000));
  // "foot version: 1.28.0 +pgo ..."
  int major = 0;
  int minor = 0;
  if (!r.status || !r.status->isExit(0) || std::sscanf(r.out.c_str(), "foot version: %d.%d", &major, &minor) != 2) {
    throw std::runtime_error("cannot tell foot's version: " + r.out + r.err);
  }
  // Compares numbers, not text, so 1.9 counts as older than 1.17, and 2.0 passes every check.
  const auto atLeast = [&](int m, int n) { return major > m || (major == m && minor >= n); };
  const std::string c = hexColor(rgb);
  const std::string section = atLeast(1, 26) ? "colors-dark" : "colors";
  std::vector<std::string> options = {
      "-o", section + ".background=" + c, "-o",
      (atLeast(1, 23) ? section + ".cursor=" : std::string("cursor.color=")) + c + " " + c};
  if (atLeast(1, 17)) options.insert(options.end(), {"-o", "resize-by-cells=no"});
  return options;
}

bool waitFor(Millis timeout, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(10));
  }
}

Sway::Sway(SwayOptions options) {
  const auto& r = dir_.path();
  if (::chown(r.c_str(), 65534, 65534) != 0) throw std::runtime_error("cannot hand " + r.string() + " to 65534");
  std::string config = "output HEADLESS-1 resolution " + std::to_string(kOutputWidth) + "x" +
                       std::to_string(kOutputHeight) + " position 0,0 bg #" + hexColor(kBackground) +
                       " solid_color\n"
                       "default_border none\n"
                       "default_floating_border none\n"
                       "xwayland disable\n";
  for (const auto& p : options.places) {
    // The rule acts when a window with that app_id appears, so places have to be known before sway
    // starts. sway reads the app_id as a regular expression, so plain names are expected.
    config += "for_window [app_id=\"" + p.appId + "\"] floating enable, resize set " + std::to_string(p.width) + " " +
              std::to_string(p.height) + ", move position " + std::to_string(p.x) + " " + std::to_string(p.y) + "\n";
  }
  writeFile(r / "config", config);
  const auto log = r / "sway.log";
  SpawnOptions o;
  o.argv = asNobody({"sway", "-c", (r / "config").string()});
  o.workDir = r;
  // The headless backend names its first output HEADLESS-1, the name used in the config above.
  // pixman draws in software, so no graphics card is needed, and the last variable lets sway start
  // without input devices.
  o.env = Env::base()
              .set("XDG_RUNTIME_DIR", r.string())
              .set("HOME", r.string())
              .set("WLR_BACKENDS", "headless")
              .set("WLR_RENDERER", "pixman")
              .set("WLR_LIBINPUT_NO_DEVICES", "1");
  o.out = Redirect::toFile(log);
  o.err = Redirect::toFile(log);
  sway_.emplace(o);
  const bool up = waitFor(kStartTimeout, [&] {
    if (sway_->poll()) return true;
    for (const auto& e : std::filesystem::directory_iterator(r)) {
      const auto name = e.path().filename().string();
      // sway picks both names itself, so they are looked up in its folder; `wayland-1.lock` sits
      // beside `wayland-1` and is not a socket. The files alone do not prove that sway is serving,
      // so an answer over IPC decides.
      if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) socket_ = e.path();
      if (name.rfind("sway-ipc.", 0) == 0) ipc_ = e.path();
    }
    if (socket_.empty() || ipc_.empty()) return false;
    SpawnOptions probe;
    probe.argv = {"swaymsg", "-s", ipc_.string(), "-t", "get_version"};
    const auto answer = runToEnd(probe, Millis(2000));
    return answer.status && answer.status->isExit(0);
  });
  if (!up || sway_->poll()) failWithLog("sway did not start", log);
}

Sway::~Sway() {
  windows_.clear();
  if (sway_) sway_->stop();
}

Env Sway::clientEnv(Env base) const {
  base.set("XDG_RUNTIME_DIR", dir_.path().string());
  // A bare file name is resolved against XDG_RUNTIME_DIR, so the two belong together. With DISPLAY
  // gone, a client is not drawn to an X server instead.
  base.set("WAYLAND_DISPLAY", socket_.filename().string());
  base.set("SWAYSOCK", ipc_.string());
  base.unset("DISPLAY");
  return base;
}

// foot's window lives as long as `command`, which therefore has to outlast this call. `appId`
// should be unique among the open windows, because window() returns the first match.
TreeWindow Sway::openWindow(const std::string& appId, const std::string& title, std::uint32_t rgb,
                            const std::string& command) {
  const auto log = dir_ / ("foot-" + appId + ".log");
  SpawnOptions o;
  std::vector<std::string> argv = {"foot", "--app-id=" + appId, "-T", title};
  for (auto& option : footWindowOptions(rgb)) argv.push_back(std::move(option));
  argv.insert(argv.end(), {"sh", "-c", command});
  o.argv = asNobody(std::move(argv));
  o.env = clientEnv().set("HOME", dir_.path().string());
  o.workDir = dir_.path();
  o.out = Redirect::toFile(log);
  o.err = Redirect::toFile(log);
  windows_.emplace_back(appId, Child(o));
  std::optional<TreeWindow> shown;
  const bool up = waitFor(kStartTimeout, [&] {
    shown = window(appId);
    return shown && shown->title == title && shown->width > 0;
  });
  if (!up) failWithLog("foot window " + appId + " did not appear", log);
  // Give foot time to paint its first frame at the size sway gave it.
  std::this_thread::sleep_for(Millis(300));
  return *window(appId);
}

void Sway::closeWindow(const std::string& appId) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->first == appId) {
      it->second.stop();
      windows_.erase(it);
      return;
    }
  }
}

void Sway::command(const std::string& text) { runChecked({"swaymsg", "-s", ipc_.string(), text}, Env::base()); }

// Returns an empty list when swaymsg fails or its output is not JSON (the `false` turns parse
// exceptions off), so a waitFor() around it simply tries again. Callers cannot tell that from a
// sway without windows.
std::vector<TreeWindow> Sway::windows() const {
  SpawnOptions o;
  o.argv = {"swaymsg", "-s", ipc_.string(), "-r", "-t", "get_tree"};
  const auto r = runToEnd(o, Millis(5000));
  std::vector<TreeWindow> out;
  if (!r.status || !r.status->isExit(0)) return out;
  const auto tree = nlohmann::json::parse(r.out, nullptr, false);
  if (!tree.is_discarded()) walk(tree, out);
  return out;
}

std::optional<TreeWindow> Sway::window(const std::string& appId) const {
  for (const auto& w : windows()) {
    if (w.appId == appId) return w;
  }
  return std::nullopt;
}

// Leaves the socket paths set, so clientEnv() still works afterwards and leads clients to a
// compositor that is gone.
void Sway::kill() {
  windows_.clear();
  if (sway_) sway_->stop(Millis(500));
}

// Starts the servers in order of need: the bus for wireplumber, then pipewire for the two that
// connect to it. Each of those sockets is waited for before the next program starts.
PipeWireTone::PipeWireTone(bool playing) {
  const auto& r = dir_.path();
  const auto log = r / "pipewire.log";
  const Env env = serverEnv();
  auto start = [&](std::vector<std::string> argv) {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.env = env;
    o.out = Redirect::toFile(log);
    o.err = Redirect::toFile(log);
    children_.emplace_back(o);
  };
  // wireplumber ends at once without a session bus.
  start({"dbus-daemon", "--session", "--address=unix:path=" + (r / "bus").string(), "--nofork", "--nopidfile"});
  if (!waitFor(kStartTimeout, [&] { return std::filesystem::exists(r / "bus"); })) failWithLog("no session bus", log);
  start({"pipewire"});
  if (!waitFor(kStartTimeout, [&] { return std::filesystem::exists(r / "pipewire-0"); }))
    failWithLog("no pipewire", log);
  start({"wireplumber"});
  start({"pipewire-pulse"});
  const Env client = clientEnv(Env::base());
  auto pactl = [&](std::vector<std::string> args) {
    SpawnOptions o;
    o.argv = {"pactl"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = client;
    return runToEnd(o, Millis(5000));
  };
  if (!waitFor(kStartTimeout, [&] {
        const auto r2 = pactl({"info"});
        return r2.status && r2.status->isExit(0);
      })) {
    failWithLog("pipewire-pulse does not answer", log);
  }
  const auto loaded = pactl({"load-module", "module-null-sink", "sink_name=vesk_null", "rate=48000", "channels=2"});
  if (!loaded.status || !loaded.status->isExit(0)) failWithLog("no null sink: " + loaded.err, log);
  // Answers "Not supported" until wireplumber is ready.
  if (!waitFor(kStartTimeout, [&] {
        const auto r2 = pactl({"set-default-sink", "vesk_null"});
        return r2.status && r2.status->isExit(0);
      })) {
    failWithLog("the null sink cannot be made the default", log);
  }
  if (!playing) return;
  const auto wav = r / "tone.wav";
  // Nothing waits for paplay to be heard, so a recording can begin with silence; expectInTail()
  // looks at the end only. After 60 seconds of sound the sink is silent again.
  writeToneWav(wav, kFrequency, kAmplitude, 60);
  SpawnOptions play;
  play.argv = {"paplay", "-d", "vesk_null", wav.string()};
  play.env = client;
  play.out = Redirect::toFile(log);
  play.err = Redirect::toFile(log);
  children_.emplace_back(play);
}

// Last started, first stopped, so programs leave before the pipewire and bus they depend on.
PipeWireTone::~PipeWireTone() {
  while (!children_.empty()) {
    children_.back().stop(Millis(1000));
    children_.pop_back();
  }
}

// XDG_RUNTIME_DIR decides where pipewire-0 and pulse/native appear, the paths the constructor and
// clientEnv() rely on. Private config and state folders keep a user's own settings out.
Env PipeWireTone::serverEnv() const {
  const auto& r = dir_.path();
  return Env::base()
      .set("XDG_RUNTIME_DIR", r.string())
      .set("HOME", r.string())
      .set("XDG_CONFIG_HOME", (r / "config").string())
      .set("XDG_STATE_HOME", (r / "state").string())
      .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (r / "bus").string());
}

Env PipeWireTone::clientEnv(Env base) const {
  const auto& r = dir_.path();
  base.set("PULSE_SERVER", "unix:" + (r / "pulse" / "native").string());
  base.set("PULSE_RUNTIME_PATH", (r / "pulse").string());
  return base;
}

// Offers clients wl_shm and no other global, so they can connect but find no outputs, surfaces or
// shell.
BareCompositor::BareCompositor() {
  display_ = wl_display_create();
  if (display_ == nullptr) throw std::runtime_error("wl_display_create failed");
  // The socket is made here, so that no environment variable has to change.
  const std::string path = (dir_ / "bare-0").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Once wl_display_add_socket_fd() succeeds, the display owns fd and closes it; until then it has
  // to be closed here. The display is freed here as well, because no destructor runs for an object
  // whose constructor throws.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      wl_display_add_socket_fd(display_, fd) != 0) {
    if (fd >= 0) ::close(fd);
    wl_display_destroy(display_);
    throw std::runtime_error("cannot listen on " + path);
  }
  wl_display_init_shm(display_);
  // Set-up has to be finished by now: libwayland's server side is not thread-safe, so from here on
  // the display belongs to this thread until the destructor.
  thread_ = std::thread([d = display_] { wl_display_run(d); });
}

BareCompositor::~BareCompositor() {
  // Terminating makes wl_display_run() return and join() waits for that; destroying earlier would
  // free the display under the running loop.
  wl_display_terminate(display_);
  thread_.join();
  wl_display_destroy(display_);
}

Env BareCompositor::clientEnv(Env base) const {
  base.set("XDG_RUNTIME_DIR", dir_.path().string());
  base.set("WAYLAND_DISPLAY", "bare-0");
  base.unset("DISPLAY");
  return base;
}

WestonWithXwayland::WestonWithXwayland() {
  const auto& r = dir_.path();
  // Xwayland puts its socket here; a fresh machine may have no X server yet.
  std::filesystem::create_directories("/tmp/.X11-unix");
  // Mode 1777, as /tmp has: everyone may create a socket there, but other users may not remove it.
  std::filesystem::permissions("/tmp/.X11-unix", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const auto log = r / "weston.log";
  SpawnOptions o;
  o.argv = {"weston",
            "--backend=headless-backend.so",
            "--use-pixman",
            "--no-config",
            "--xwayland",
            "--socket=vesk-weston",
            "--width=" + std::to_string(kWidth),
            "--height=" + std::to_string(kHeight),
            "--log=" + log.string()};
  o.env = Env::base().set("XDG_RUNTIME_DIR", r.string()).set("HOME", r.string());
  o.workDir = r;
  o.out = Redirect::toFile(r / "weston.out");
  o.err = Redirect::toFile(r / "weston.out");
  weston_.emplace(o);
  // weston names the display it listens on for Xwayland in its log.
  static constexpr std::string_view kListening = "xserver listening on display ";
  const bool up = waitFor(kStartTimeout, [&] {
    if (weston_->poll() || !std::filesystem::exists(r / "vesk-weston") || !std::filesystem::exists(log)) return false;
    const std::string text = readFile(log);
    const auto at = text.find(kListening);
    if (at == std::string::npos) return false;
    // Cuts ":1" out of a line that ends in ":1", ready to be used as DISPLAY. A lone ":" has no
    // number yet, so the size check below rejects it and the log is read again.
    const auto end = text.find_first_not_of(":0123456789", at + kListening.size());
    xDisplay_ = text.substr(at + kListening.size(), end - at - kListening.size());
    return xDisplay_.size() > 1;
  });
  if (!up || weston_->poll()) failWithLog("weston with Xwayland did not start", log);
}

WestonWithXwayland::~WestonWithXwayland() {
  if (weston_) weston_->stop();
}

// Unlike Sway's, this environment sets DISPLAY, so a client can talk Wayland to weston or X11 to
// its Xwayland.
Env WestonWithXwayland::clientEnv(Env base) const {
  base.set("XDG_RUNTIME_DIR", dir_.path().string());
  base.set("WAYLAND_DISPLAY", "vesk-weston");
  base.set("DISPLAY", xDisplay_);
  base.unset("DBUS_SESSION_BUS_ADDRESS");
  return base;
}

// One crossing more or less in half a second shifts the rate by 2 per second, so a tolerance of 10
// allows about five. A sine's RMS is its peak divided by the square root of 2: a peak of 0.5 gives
// 0.354, accepted from about 0.304 to 0.404.
void PipeWireTone::expectInTail(const std::vector<float>& interleaved) {
  const std::size_t tail = 48000;  // half a second of stereo frames
  // Has to return on a short recording, since size() - tail would wrap around. ASSERT_GE leaves
  // this function only, not the calling test.
  ASSERT_GE(interleaved.size(), tail);
  const auto stats = analyseStereo(std::span<const float>(interleaved).subspan(interleaved.size() - tail));
  EXPECT_NEAR(stats.risingZeroCrossingsPerSecondLeft, kFrequency, 10);
  EXPECT_NEAR(stats.risingZeroCrossingsPerSecondRight, kFrequency, 10);
  EXPECT_NEAR(stats.rmsLeft, kAmplitude / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(stats.rmsRight, kAmplitude / std::sqrt(2.0), 0.05);
}

}  // namespace vesk::e2e::wayland
