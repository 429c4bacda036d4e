/*
 * Runs a compositor headless on the session bus and runtime directory that audio_ provides, then
 * starts the other processes of a desktop beside it: terminal windows, a pointer script, a portal
 * frontend and its double. The constructor returns only once the compositor answers on the bus,
 * and the later starts likewise wait for a sign of life or throw with the log. Processes run for
 * the session get sessionEnv; the tested program and the terminals get clientEnv, which adds the
 * Wayland display. The runtime directory is also the channel to the portal double: its answer is
 * written to a file there, and what it records is read back from others.
 */
#include "mutter_session.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "capture.h"
#include "files.h"

namespace vesk::e2e::gnome {
namespace {

// Applies to each wait separately, so a constructor or startPortal call with several waits can
// take longer than this.
constexpr Millis kStartTimeout(15000);
// Clients resolve this relative name under XDG_RUNTIME_DIR, so clientEnv has to hand out both, and
// the compositor has to be started with the same name.
constexpr const char* kWaylandName = "vesk-mutter";
// Counts starts that may end in a hung fork. Any other failed start throws at once, without
// another try.
constexpr int kStartAttempts = 3;

// gnome-shell starts ibus-daemon at once when no systemd manages the
// session, forking and then running JavaScript in the child before the exec;
// when another of its threads held a GLib lock at the fork, that child
// blocks for ever, and so does the shell, which waits for the child to exec.
// The test's own environment is at fault then, not what it checks: such a
// copy that has not become another program after kWedgedFork is taken for it.
constexpr Millis kWedgedFork(3000);

// Copies of the compositor's own program among its children, kept by their
// number with the time each was first seen.
class ForkWatch {
 public:
  explicit ForkWatch(pid_t compositor) : compositor_(compositor) {}
  // Whether one has stayed the compositor's program for kWedgedFork.
  bool wedged() {
    std::error_code ec;
    // No link means the compositor itself is gone; that is no hung fork, and the caller's poll()
    // sees the exit.
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(compositor_) + "/exe", ec);
    if (ec) return false;
    // Rebuilt on each call from the children alive now. One that has exited or become another
    // program drops out, so a later process with the same number starts with a new time.
    std::map<pid_t, Clock::time_point> still;
    for (const pid_t child : childrenOf(compositor_)) {
      // A child may exit between the listing and this read. The call runs before ec is tested, so
      // ec tells of this child and not of an earlier one.
      if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) != exe || ec) continue;
      const auto seen = forks_.find(child);
      // The first time has to be carried over: with a new time at each look, no copy would ever
      // reach kWedgedFork. A copy first seen at 1.0 s and still unchanged at 4.0 s counts as
      // wedged; one that runs ibus-daemon by 1.2 s is forgotten.
      still[child] = seen == forks_.end() ? Clock::now() : seen->second;
    }
    forks_ = std::move(still);
    return std::any_of(forks_.begin(), forks_.end(),
                       [](const auto& f) { return Clock::now() - f.second >= kWedgedFork; });
  }

 private:
  pid_t compositor_;
  // Times of the first sighting, not of the fork, so the measured age is never more than the real
  // one.
  std::map<pid_t, Clock::time_point> forks_;
};

}  // namespace

MutterSession::MutterSession(Compositor compositor, bool tone, bool secondMonitor) : audio_(tone) {
  const auto& r = audio_.runtimeDir();
  const auto log = r / "mutter.log";
  SpawnOptions o;
  o.env = sessionEnv();
  // gnome-shell gets a private dbus-daemon in place of the system bus. With --nofork the daemon
  // stays the process that systemBus_ holds, so stopping it there ends the bus. The shell is
  // started only after the socket exists.
  if (compositor == Compositor::shell) {
    const auto socket = r / "system_bus_socket";
    SpawnOptions bus;
    bus.argv = {"dbus-daemon", "--session", "--address=unix:path=" + socket.string(), "--nofork", "--nopidfile"};
    bus.env = sessionEnv();
    bus.out = Redirect::toFile(log);
    bus.err = Redirect::toFile(log);
    systemBus_.emplace(bus);
    if (!wayland::waitFor(kStartTimeout, [&] { return std::filesystem::exists(socket); })) {
      throw std::runtime_error("no stand-in system bus\n" + readFile(log));
    }
    o.env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.string());
  }
  o.argv = {compositor == Compositor::shell ? "gnome-shell" : "mutter",
            "--headless",
            "--wayland",
            "--no-x11",
            "--virtual-monitor",
            std::to_string(kMonitorWidth) + "x" + std::to_string(kMonitorHeight),
            std::string("--wayland-display=") + kWaylandName};
  if (secondMonitor) {
    // The repeated option adds a monitor. It comes after the first, so kConnector stays the name
    // of the monitor of kMonitorWidth by kMonitorHeight.
    o.argv.insert(o.argv.end(),
                  {"--virtual-monitor", std::to_string(kSecondWidth) + "x" + std::to_string(kSecondHeight)});
  }
  o.out = Redirect::toFile(log);
  o.err = Redirect::toFile(log);
  // Kept outside the loop for the error text; it stays "none" when the compositor ends or hangs
  // before any probe has run.
  std::string lastProbe = "none";
  // Left only by the return or the throw. Each pass has a new compositor and so a new ForkWatch,
  // which knows its children by the parent's number.
  for (int attempt = 1;; ++attempt) {
    mutter_.emplace(o);
    ForkWatch forks(mutter_->pid());
    bool wedged = false;
    // Up once its display configuration answers on the bus with the monitor.
    const bool up = wayland::waitFor(kStartTimeout, [&] {
      // True here only ends the wait early. An exit and a hung fork both take this way out, and
      // the test after the wait tells them from a real start.
      if (mutter_->poll()) return true;
      wedged = forks.wedged();
      if (wedged) return true;
      SpawnOptions probe;
      probe.argv = {"gdbus",
                    "call",
                    "--session",
                    "-d",
                    "org.gnome.Mutter.DisplayConfig",
                    "-o",
                    "/org/gnome/Mutter/DisplayConfig",
                    "-m",
                    "org.gnome.Mutter.DisplayConfig.GetCurrentState"};
      probe.env = sessionEnv();
      // The limit matters because a hung compositor may never reply: the probe gives up after 2 s
      // and the loop gets back to the exit and fork checks.
      const auto answer = runToEnd(probe, Millis(2000));
      lastProbe = (answer.status ? answer.status->describe() : std::string("no answer within 2 s")) + ": " +
                  (answer.out + answer.err).substr(0, 300);
      // A reply alone is not enough: it has to name the monitor, or a client could list displays
      // before there is one.
      return answer.status && answer.status->isExit(0) && answer.out.find(kConnector) != std::string::npos;
    });
    if (up && !wedged && !mutter_->poll()) return;
    // Ends it and its stuck copy, which holds the display's lock.
    mutter_.reset();
    // With three attempts, a hang at the first or second starts again and a hang at the third
    // throws.
    if (wedged && attempt < kStartAttempts) {
      std::fprintf(stderr, "[ HARNESS  ] the compositor hung in its own fork; starting it again\n");
      continue;
    }
    throw std::runtime_error(
        std::string(wedged ? "the compositor hung in its own fork at every start" : "mutter did not start") +
        "; the last probe: " + lastProbe + "\n--- " + log.string() + ":\n" + readFile(log));
  }
}

// Goes from the dependents to what they depend on: the portal processes, last started first, then
// pointer and windows, then the compositor and its system bus. audio_ is a member, so it is
// destroyed only after this body and its runtime directory serves until then.
MutterSession::~MutterSession() {
  while (!portal_.empty()) {
    portal_.back().stop(Millis(1000));
    portal_.pop_back();
  }
  pointer_.reset();
  windows_.clear();
  if (mutter_) mutter_->stop(Millis(1000));
  if (systemBus_) systemBus_->stop(Millis(1000));
}

Env MutterSession::sessionEnv() const {
  Env env = audio_.serverEnv();
  env.set("XDG_SESSION_TYPE", "wayland");
  return env;
}

// Lays the session's variables over base and keeps the rest of it. DISPLAY is removed, so a test
// that wants an X server too has to add it afterwards, as in x.clientEnv(session.clientEnv()).
Env MutterSession::clientEnv(Env base) const {
  base = audio_.clientEnv(std::move(base));
  const Env server = sessionEnv();
  for (const char* key : {"XDG_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS",
                          "XDG_SESSION_TYPE"}) {
    // Every name in the list has to be one that sessionEnv sets, as the value is taken without a
    // check.
    base.set(key, *server.get(key));
  }
  base.set("WAYLAND_DISPLAY", kWaylandName);
  base.unset("DISPLAY");
  return base;
}

std::string MutterSession::busAddress() const { return *sessionEnv().get("DBUS_SESSION_BUS_ADDRESS"); }

std::filesystem::path MutterSession::pipewireSocket() const { return audio_.runtimeDir() / "pipewire-0"; }

// The title also names the log file, so windows open together need different titles to have a log
// each, and a title cannot contain a slash.
void MutterSession::openWindow(const std::string& title, std::uint32_t rgb, bool maximized,
                               const std::string& command) {
  SpawnOptions o;
  o.argv = {"foot", "-T", title};
  for (auto& option : wayland::footWindowOptions(rgb)) o.argv.push_back(std::move(option));
  if (maximized) o.argv.push_back("--maximized");
  // Foot runs this in place of a login shell and closes when it ends, so the command has to last
  // as long as the window is needed.
  o.argv.insert(o.argv.end(), {"sh", "-c", command});
  o.env = clientEnv();
  const auto log = audio_.runtimeDir() / ("foot-" + title + ".log");
  o.out = Redirect::toFile(log);
  o.err = Redirect::toFile(log);
  windows_.emplace_back(o);
  // Foot maps, is configured and paints within a few hundred milliseconds
  // here, and mutter's animation of a window coming in takes about as long.
  std::this_thread::sleep_for(Millis(1000));
  // Looked at after the sleep, so it catches both a foot that could not start and a command that
  // was over within that second.
  if (windows_.back().poll()) throw std::runtime_error("foot ended at once:\n" + readFile(log));
}

void MutterSession::placePointer(int x, int y) {
  const auto log = audio_.runtimeDir() / "pointer.log";
  SpawnOptions o;
  o.argv = {"/usr/bin/python3", VESK_REMOTE_POINTER_PATH, std::to_string(x), std::to_string(y)};
  o.env = sessionEnv();
  o.out = Redirect::toFile(log);
  o.err = Redirect::toFile(log);
  // The script is kept in pointer_, not run to its end; the next call replaces it, and
  // killCompositor and the destructor drop it.
  pointer_.emplace(o);
  if (!wayland::waitFor(kStartTimeout, [&] { return readFile(log).find("placed") != std::string::npos; })) {
    throw std::runtime_error("the pointer was not placed\n" + readFile(log));
  }
  // Mutter paints the moved pointer with its next frame.
  std::this_thread::sleep_for(Millis(200));
}

// Starts the double first and the frontend second, and returns when both hold their bus names.
// That order in portal_ is relied on elsewhere: endPortalCasts signals the front, freezePortal the
// back.
void MutterSession::startPortal(const PortalDouble& double_) {
  const auto& r = audio_.runtimeDir();
  // gnome-shell lists its windows only to its own portal's name: the double takes it.
  const std::string doubleName = double_.windowTitle.empty() ? "org.freedesktop.impl.portal.desktop.vesktest"
                                                             : "org.freedesktop.impl.portal.desktop.gnome";
  std::filesystem::create_directories(r / "portals");
  // Tells the frontend which bus name implements ScreenCast. UseIn has to equal the
  // XDG_CURRENT_DESKTOP set for the frontend below, as that match makes it choose this backend.
  writeFile(r / "portals" / "vesktest.portal", "[portal]\nDBusName=" + doubleName +
                                                   "\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\n"
                                                   "UseIn=vesktest\n");
  const auto log = r / "portal.log";
  // The file paths passed here have to stay the ones that setPortalAnswer writes and that
  // portalDialogs, portalCursorModes, portalPersistModes and portalCloses read.
  SpawnOptions d;
  // Debian's own Python, which has the D-Bus and GLib bindings.
  d.argv = {"/usr/bin/python3", VESK_PORTAL_DOUBLE_PATH,        "--count-file",   (r / "dialogs").string(),
            "--answer-file",    (r / "answer").string(),        "--cursor-file",  (r / "cursor-modes").string(),
            "--persist-file",   (r / "persist-modes").string(), "--bus-name",     doubleName,
            "--close-file",     (r / "closes").string(),        "--source-types", std::to_string(double_.sourceTypes)};
  if (!double_.windowTitle.empty()) d.argv.insert(d.argv.end(), {"--window-title", double_.windowTitle});
  d.env = sessionEnv();
  d.out = Redirect::toFile(log);
  d.err = Redirect::toFile(log);
  portal_.emplace_back(d);
  // Asks the bus itself, not the owner of the name: a call to the name could make the bus start a
  // service for it. The reply is "(true,)" or "(false,)".
  auto owned = [&](const char* name) {
    SpawnOptions probe;
    probe.argv = {"gdbus",
                  "call",
                  "--session",
                  "-d",
                  "org.freedesktop.DBus",
                  "-o",
                  "/org/freedesktop/DBus",
                  "-m",
                  "org.freedesktop.DBus.NameHasOwner",
                  name};
    probe.env = sessionEnv();
    const auto answer = runToEnd(probe, Millis(2000));
    return answer.status && answer.status->isExit(0) && answer.out.find("true") != std::string::npos;
  };
  // The double has to own its name before the frontend starts, so that the frontend finds its
  // backend there from the beginning.
  if (!wayland::waitFor(kStartTimeout, [&] { return owned(doubleName.c_str()); })) {
    throw std::runtime_error("the portal double did not start\n" + readFile(log));
  }
  SpawnOptions f;
  // Replacing one the bus may have started already: gnome-shell 51 asks for
  // the portal as it starts, and that one knows no backend double.
  f.argv = {"/usr/libexec/xdg-desktop-portal", "--replace"};
  f.env = sessionEnv();
  f.env.set("XDG_DESKTOP_PORTAL_DIR", (r / "portals").string());
  f.env.set("XDG_CURRENT_DESKTOP", "vesktest");
  f.out = Redirect::toFile(log);
  f.err = Redirect::toFile(log);
  portal_.emplace_back(f);
  // Up once the name is this frontend's, not another's.
  const std::string frontend = std::to_string(portal_.back().pid());
  const auto ownedByFrontend = [&] {
    SpawnOptions probe;
    probe.argv = {"gdbus",
                  "call",
                  "--session",
                  "-d",
                  "org.freedesktop.DBus",
                  "-o",
                  "/org/freedesktop/DBus",
                  "-m",
                  "org.freedesktop.DBus.GetConnectionUnixProcessID",
                  "org.freedesktop.portal.Desktop"};
    probe.env = sessionEnv();
    const auto answer = runToEnd(probe, Millis(2000));
    // Compares the whole reply: for process 4711 it is "(uint32 4711,)" and a line end. A mere
    // search for the number would also accept 471 within 4711.
    return answer.status && answer.status->isExit(0) && answer.out == "(uint32 " + frontend + ",)\n";
  };
  if (!wayland::waitFor(kStartTimeout, ownedByFrontend)) {
    throw std::runtime_error("the portal did not start\n" + readFile(log));
  }
}

void MutterSession::setPortalAnswer(const std::string& answer) { writeFile(audio_.runtimeDir() / "answer", answer); }

// Counts line ends, so an empty file gives 0 and an unfinished last line is not counted yet.
int MutterSession::portalDialogs() const {
  const std::string text = readFile(audio_.runtimeDir() / "dialogs");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// One number for each entry, in file order and with repeats: "2", "2", "1" on three lines give {2,
// 2, 1}. Reading stops at the end or at the first text that is no number.
std::vector<int> MutterSession::portalCursorModes() const {
  std::istringstream lines(readFile(audio_.runtimeDir() / "cursor-modes"));
  std::vector<int> modes;
  for (int mode = 0; lines >> mode;) modes.push_back(mode);
  return modes;
}

std::vector<int> MutterSession::portalPersistModes() const {
  std::istringstream lines(readFile(audio_.runtimeDir() / "persist-modes"));
  std::vector<int> modes;
  for (int mode = 0; lines >> mode;) modes.push_back(mode);
  return modes;
}

std::vector<std::string> MutterSession::portalCloses() const {
  std::istringstream lines(readFile(audio_.runtimeDir() / "closes"));
  std::vector<std::string> closes;
  for (std::string line; std::getline(lines, line);) closes.push_back(line);
  return closes;
}

// The back is the frontend. Stopped, it keeps its bus connection and its name, so callers find a
// portal that does not answer, not a missing one. Without a portal this does nothing.
void MutterSession::freezePortal(bool frozen) {
  if (!portal_.empty()) ::kill(portal_.back().pid(), frozen ? SIGSTOP : SIGCONT);
}

// The front is the double, which plays the backend behind the frontend.
void MutterSession::endPortalCasts() {
  if (!portal_.empty()) ::kill(portal_.front().pid(), SIGUSR1);
}

// Puts an entry into the portal's permission store under the token, as if an earlier session had
// left it. The argument true lets the call create the table when there is none yet. The data names
// the double's desktop and the first monitor's connector.
void MutterSession::seedPermission(const std::string& token) {
  SpawnOptions o;
  o.argv = {"gdbus",
            "call",
            "--session",
            "-d",
            "org.freedesktop.impl.portal.PermissionStore",
            "-o",
            "/org/freedesktop/impl/portal/PermissionStore",
            "-m",
            "org.freedesktop.impl.portal.PermissionStore.Set",
            "screencast",
            "true",
            token,
            "{'': ['yes']}",
            "<('vesktest', uint32 1, <'Meta-0'>)>"};
  o.env = sessionEnv();
  const auto r = runToEnd(o, Millis(5000));
  if (!r.status || !r.status->isExit(0)) throw std::runtime_error("cannot seed the permission store: " + r.err);
}

// Built on the XDG_STATE_HOME that clientEnv also hands out, so it lies in the state folder of a
// program run with that environment.
std::filesystem::path MutterSession::tokenFolder() const {
  return std::filesystem::path(*sessionEnv().get("XDG_STATE_HOME")) / "vesk-capture";
}

// Waits for the script to end, so the new layout is in force on return and a test can start its
// clock there. Both exit code 0 and the word "applied" are required.
void MutterSession::removeMonitor(const std::string& connector) {
  SpawnOptions o;
  o.argv = {"/usr/bin/python3", VESK_MONITOR_LAYOUT_PATH, connector};
  o.env = sessionEnv();
  const auto r = runToEnd(o, Millis(10000));
  if (!r.status || !r.status->isExit(0) || r.out.find("applied") == std::string::npos) {
    throw std::runtime_error("cannot take " + connector + " out of the layout: " + r.err);
  }
}

// Pointer and windows go before the compositor they are connected to. The session bus, PipeWire
// and a started portal stay up, which lets a test look at a desktop without mutter's casts.
// mutter_ is stopped but not reset, so the destructor stops it once more.
void MutterSession::killCompositor() {
  pointer_.reset();
  windows_.clear();
  if (mutter_) mutter_->stop(Millis(500));
}

}  // namespace vesk::e2e::gnome
