/*
 * Runs a test's X server, window manager, sound server, tone player and windows as real child
 * processes with their files in the test's temporary folder. A service's constructor builds a
 * command line and environment, spawns the program and blocks until the program itself shows that
 * it works, or throws. Later services take earlier ones by reference, because they need the
 * display, cookie or socket settled there. Desktop starts them in that order and hands out an
 * environment that leads clients to them.
 */
#include "services.h"

#include "files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "media.h"

namespace vesk::e2e {
namespace {

constexpr Millis kStartTimeout(10000);

std::string hex(const Cookie& c) {
  std::string s;
  char b[3];
  for (auto v : c) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// Turns a timeout, a signal or a non-zero exit into an exception that carries the program's
// standard error. The message reads argv[1], so argv needs at least two entries.
void runChecked(const std::vector<std::string>& argv, const Env& env) {
  SpawnOptions o;
  o.argv = argv;
  o.env = env;
  const auto r = runToEnd(o, Millis(10000));
  if (!r.status || !r.status->isExit(0)) {
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed (" +
                             (r.status ? r.status->describe() : std::string("timed out")) + "): " + r.err);
  }
}

// The mask drops everything above 24 bits, so the text is exactly six digits and fits the buffer:
// 0xff3060c0 gives "3060c0" and 0xff gives "0000ff".
std::string hexColor(std::uint32_t rgb) {
  char b[8];
  std::snprintf(b, sizeof b, "%06x", static_cast<unsigned>(rgb & 0xffffffU));
  return b;
}

}  // namespace

// Tests the condition before the clock, so `done` runs at least once even with a zero timeout, and
// success during the last sleep still counts.
bool waitUntil(Millis timeout, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(10));
  }
}

// Lets the server choose a free display number, so tests running side by side do not fight over
// one; the number is therefore known only after the spawn. If this throws later on, the already
// built child_ is destroyed and the server ends with it.
Xvfb::Xvfb(const TempDir& dir, XvfbOptions o) : authFile_(dir / "xauthority"), log_(dir / "xvfb.log") {
  std::random_device rd;
  for (auto& b : cookie_) b = static_cast<std::uint8_t>(rd());

  // The server accepts every cookie in its -auth file, whatever display it is
  // filed under; clients look theirs up by display number, so their file gets
  // the entry once the number is known.
  const auto serverAuth = dir / "xvfb.auth";
  runChecked({"xauth", "-q", "-f", serverAuth.string(), "add", ":0", "MIT-MAGIC-COOKIE-1", hex(cookie_)}, Env::base());

  Pipe displayFd = Pipe::make();
  SpawnOptions s;
  s.argv = {"Xvfb",
            "-displayfd",
            "3",
            "-screen",
            "0",
            std::to_string(o.width) + "x" + std::to_string(o.height) + "x" + std::to_string(o.depth),
            "-nolisten",
            "tcp",
            "-noreset",
            "-auth",
            serverAuth.string(),
            "+extension",
            "RANDR",
            o.withoutComposite ? "-extension" : "+extension",
            "Composite",
            o.withoutShm ? "-extension" : "+extension",
            "MIT-SHM"};
  if (o.secondWidth > 0 && o.secondHeight > 0) {
    // Index 6 is just behind the first screen's size ("Xvfb", "-displayfd", "3", "-screen", "0",
    // size), so an argument added before that point has to move it too.
    s.argv.insert(s.argv.begin() + 6,
                  {"-screen", "1", std::to_string(o.secondWidth) + "x" + std::to_string(o.secondHeight) + "x24"});
  }
  s.out = Redirect::toFile(log_);
  s.err = Redirect::toFile(log_);
  // The number must match the 3 after -displayfd above.
  s.inherit = {{3, displayFd.writeEnd.get()}};
  child_.emplace(s);
  displayFd.writeEnd.reset();  // EOF here if the server dies before it says its number

  std::string buffer;
  const auto line = readLine(displayFd.readEnd, buffer, Clock::now() + kStartTimeout);
  if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
    failWithLog("Xvfb did not report a display number", log_);
  }
  display_ = ":" + *line;
  runChecked({"xauth", "-q", "-f", authFile_.string(), "add", display_, "MIT-MAGIC-COOKIE-1", hex(cookie_)},
             Env::base());
}

Env Xvfb::clientEnv(Env base) const {
  base.set("DISPLAY", display_);
  base.set("XAUTHORITY", authFile_.string());
  return base;
}

std::unique_ptr<XConnection> Xvfb::connect() const {
  auto c = XConnection::open(display_, cookie_);
  if (!c) failWithLog("cannot connect to Xvfb " + display_, log_);
  return c;
}

Openbox::Openbox(const TempDir& dir, const Xvfb& x) {
  const auto home = dir / "openbox-home";
  std::filesystem::create_directories(home);
  const auto log = dir / "openbox.log";
  SpawnOptions s;
  s.argv = {"openbox", "--sm-disable"};
  s.env = x.clientEnv();
  s.env.set("HOME", home.string());
  s.env.set("XDG_CONFIG_HOME", (home / ".config").string());
  s.env.set("XDG_CACHE_HOME", (home / ".cache").string());
  s.env.set("XDG_DATA_HOME", (home / ".local/share").string());
  s.out = Redirect::toFile(log);
  s.err = Redirect::toFile(log);
  child_.emplace(s);
  auto conn = x.connect();
  // A dead child also ends the wait, so a crash is reported at once instead of after the timeout;
  // the second poll() below then tells it from success. PulseAudio and TonePlayer wait in the same
  // way.
  const bool up = waitUntil(kStartTimeout, [&] { return child_->poll() || conn->supportingWmCheck().has_value(); });
  if (!up || child_->poll()) failWithLog("openbox did not announce itself on the root window", log);
}

PulseAudio::PulseAudio(const TempDir& dir) : dir_(dir / "pulse"), log_(dir / "pulseaudio.log") {
  const auto home = dir / "pulse-home";
  std::filesystem::create_directories(dir_);
  std::filesystem::create_directories(home);
  writeFile(dir / "pulse-client.conf", "autospawn = no\n");
  SpawnOptions s;
  // -n skips the default start-up script, so the modules given with -L are the ones asked for: a
  // socket in the test's folder and a sink that discards its sound. auth-anonymous=1 admits
  // clients without a matching cookie.
  s.argv = {"pulseaudio",
            "--daemonize=no",
            "--system=no",
            "-n",
            "--use-pid-file=no",
            "--exit-idle-time=-1",
            "--realtime=no",
            "--high-priority=no",
            "--disallow-exit",
            "-L",
            "module-native-protocol-unix socket=" + (dir_ / "native").string() + " auth-anonymous=1",
            "-L",
            std::string("module-null-sink sink_name=") + kSink + " format=float32le rate=48000 channels=2"};
  s.env.set("HOME", home.string());
  s.env.set("XDG_RUNTIME_DIR", dir_.string());
  s.env.set("PULSE_RUNTIME_PATH", dir_.string());
  s.env.set("PULSE_STATE_PATH", dir_.string());
  // Not a usable bus address, so the server's D-Bus code fails instead of finding or launching a
  // session bus.
  s.env.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  s.out = Redirect::toFile(log_);
  s.err = Redirect::toFile(log_);
  child_.emplace(s);

  SpawnOptions info;
  info.argv = {"pactl", "info"};
  info.env = clientEnv();
  const bool up = waitUntil(kStartTimeout, [&] {
    if (child_->poll()) return true;
    if (!std::filesystem::exists(dir_ / "native")) return false;
    const auto r = runToEnd(info, Millis(2000));
    return r.status && r.status->isExit(0);
  });
  if (!up || child_->poll()) failWithLog("pulseaudio did not come up", log_);
  runChecked({"pactl", "set-default-sink", kSink}, clientEnv());
}

// dir_ is the `pulse` folder inside the test's folder, so parent_path() leads back to what the
// constructor put beside it. HOME is filled in only when `base` has none, which lets
// Desktop::env() keep its own. With autospawn off, a client does not start a replacement once this
// server has ended.
Env PulseAudio::clientEnv(Env base) const {
  base.set("PULSE_SERVER", "unix:" + (dir_ / "native").string());
  base.set("PULSE_RUNTIME_PATH", dir_.string());
  base.set("PULSE_COOKIE", (dir_ / "cookie").string());
  base.set("PULSE_CLIENTCONFIG", (dir_.parent_path() / "pulse-client.conf").string());
  if (!base.get("HOME")) base.set("HOME", (dir_.parent_path() / "pulse-home").string());
  return base;
}

// Sets the same PULSE_ variables as PulseAudio::clientEnv() instead of leaving them out, because a
// client without them would try the machine's default server.
Env withoutAudioServer(const TempDir& dir, Env base) {
  const auto none = dir / "no-audio-server";
  std::filesystem::create_directories(none);
  writeFile(dir / "no-audio-client.conf", "autospawn = no\n");
  base.set("PULSE_SERVER", "unix:" + (none / "native").string());
  base.set("PULSE_RUNTIME_PATH", none.string());
  base.set("PULSE_COOKIE", (none / "cookie").string());
  base.set("PULSE_CLIENTCONFIG", (dir / "no-audio-client.conf").string());
  return base;
}

TonePlayer::TonePlayer(const TempDir& dir, const PulseAudio& pulse, double seconds) {
  const auto wav = dir / "tone.wav";
  writeToneWav(wav, kFrequency, kAmplitude, seconds);
  const auto log = dir / "paplay.log";
  SpawnOptions s;
  s.argv = {"paplay", "-d", PulseAudio::kSink, wav.string()};
  s.env = pulse.clientEnv();
  s.out = Redirect::toFile(log);
  s.err = Redirect::toFile(log);
  child_.emplace(s);
  SpawnOptions list;
  list.argv = {"pactl", "list", "short", "sink-inputs"};
  list.env = pulse.clientEnv();
  // Any stream on the server counts as the tone, so this has to run before another player
  // connects.
  const bool playing = waitUntil(kStartTimeout, [&] {
    if (child_->poll()) return true;
    const auto r = runToEnd(list, Millis(2000));
    return r.status && r.status->isExit(0) && !r.out.empty();
  });
  if (!playing || child_->poll()) failWithLog("paplay did not start playing", log);
}

TestWindow::TestWindow(const Xvfb& x, const TestWindowOptions& o)
    : options_(o), child_([&] {
        // Child has neither a default constructor nor move assignment, so its options are put
        // together inside the initializer. The default geometry comes out as 640x400+40+40.
        SpawnOptions s;
        s.argv = {VESK_TEST_WINDOW_PATH,
                  "--title",
                  o.title,
                  "--color",
                  hexColor(o.rgb),
                  "--geometry",
                  std::to_string(o.width) + "x" + std::to_string(o.height) + "+" + std::to_string(o.x) + "+" +
                      std::to_string(o.y),
                  "--class",
                  o.windowClass,
                  "--type",
                  o.type};
        if (o.animate) s.argv.emplace_back("--animate");
        s.env = x.clientEnv();
        return s;
      }()) {
  // The buffer is a member because one read may bring more than a line; what is left over is the
  // start of the next reply, which setColor() reads.
  const auto line = readLine(child_.out(), stdoutBuffer_, Clock::now() + kStartTimeout);
  unsigned long id = 0;
  if (!line || std::sscanf(line->c_str(), "mapped %lu", &id) != 1) {
    std::string err;
    readLine(child_.err(), err, Clock::now() + Millis(200));
    throw std::runtime_error("vesk-test-window did not report its window: " + line.value_or("(nothing)") + " " + err);
  }
  id_ = static_cast<std::uint32_t>(id);
}

void TestWindow::setColor(std::uint32_t rgb) {
  const std::string c = hexColor(rgb);
  if (!child_.writeIn("color " + c + "\n")) throw std::runtime_error("vesk-test-window is gone");
  const auto line = readLine(child_.out(), stdoutBuffer_, Clock::now() + Millis(5000));
  // An empty optional differs from any string, so a timeout or end of file throws here too.
  // options_ changes only after the window has confirmed the colour.
  if (line != "color " + c) throw std::runtime_error("vesk-test-window did not repaint: " + line.value_or("(nothing)"));
  options_.rgb = rgb;
}

std::optional<ExitStatus> TestWindow::close(Millis timeout) {
  child_.closeIn();
  return child_.wait(timeout);
}

Desktop::Desktop(DesktopOptions o) {
  std::filesystem::create_directories(dir_ / "home");
  x_.emplace(dir_, o.x);
  conn_ = x_->connect();
  // The pointer starts in the middle of the screen, where tests look at
  // pixels; captures may draw it, so it waits in a corner.
  conn_->warpPointer(conn_->width() - 1, conn_->height() - 1);
  if (o.windowManager) wm_.emplace(dir_, *x_);
  // A tone needs a server to play into, so asking for one starts the server even when `audio` is
  // false.
  if (o.audio || o.tone) pulse_.emplace(dir_);
  if (o.tone) tone_.emplace(dir_, *pulse_);
}

// A list does not move its elements, so the returned reference stays good while more windows are
// added. A window that the manager does not take in time makes this throw but stays in the list
// until the desktop ends.
TestWindow& Desktop::addWindow(const TestWindowOptions& options) {
  TestWindow& w = windows_.emplace_back(*x_, options);
  if (wm_) {
    const bool managed = waitUntil(Millis(5000), [&] {
      const auto list = conn_->clientList();
      return std::find(list.begin(), list.end(), w.id()) != list.end();
    });
    if (!managed) throw std::runtime_error("openbox did not manage window " + std::to_string(w.id()));
  }
  return w;
}

Child& Desktop::audioServerProcess() {
  if (!pulse_) throw std::logic_error("this desktop has no audio server");
  return pulse_->process();
}

// HOME goes in before the audio variables so that PulseAudio::clientEnv() finds it set. Both
// branches name a socket, so a client is not left to look for the machine's sound server.
Env Desktop::env() const {
  Env e = x_->clientEnv();
  e.set("HOME", (dir_ / "home").string());
  return pulse_ ? pulse_->clientEnv(e) : withoutAudioServer(dir_, e);
}

Env taggedEnv(const Desktop& d, const ProcessTag& tag) {
  Env e = d.env();
  e.set(tag.key, tag.value);
  return e;
}

}  // namespace vesk::e2e
