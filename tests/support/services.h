#pragma once

// Private services for one test: an X server, a window manager, an audio
// server with a null sink, a tone, test windows. Each object starts its
// service in its constructor (throwing std::runtime_error with the service's
// log when it does not come up in time) and ends it in its destructor.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "process.h"
#include "temp_dir.h"
#include "x_client.h"

namespace vesk::e2e {

struct XvfbOptions {
  int width = 1280;
  int height = 720;
  bool withoutShm = false;        // -extension MIT-SHM
  bool withoutComposite = false;  // -extension Composite
  int depth = 24;                 // of screen 0
  // A second screen (":N.1") of this size, when not 0x0; depth 24.
  int secondWidth = 0;
  int secondHeight = 0;
};

class Xvfb {
 public:
  Xvfb(const TempDir& dir, XvfbOptions options = {});

  const std::string& display() const { return display_; }  // ":N"
  const std::filesystem::path& authFile() const { return authFile_; }
  const Cookie& cookie() const { return cookie_; }
  // `base` plus DISPLAY and XAUTHORITY for this server.
  Env clientEnv(Env base = Env::base()) const;
  // A new connection of the test itself.
  std::unique_ptr<XConnection> connect() const;
  Child& process() { return *child_; }

 private:
  std::filesystem::path authFile_;
  std::filesystem::path log_;
  Cookie cookie_{};
  std::string display_;
  std::optional<Child> child_;
};

class Openbox {
 public:
  Openbox(const TempDir& dir, const Xvfb& x);

 private:
  std::optional<Child> child_;
};

class PulseAudio {
 public:
  static constexpr const char* kSink = "vesk_null";

  explicit PulseAudio(const TempDir& dir);

  // `base` plus what a client needs to reach this server and nothing else.
  Env clientEnv(Env base = Env::base()) const;
  Child& process() { return *child_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  std::optional<Child> child_;
};

// What a client needs to find no audio server at all: a socket path where
// none listens, and no autospawn.
Env withoutAudioServer(const TempDir& dir, Env base);

// A 440 Hz sine of amplitude kAmplitude on both channels, played into the
// null sink from a WAV file long enough for any test.
class TonePlayer {
 public:
  static constexpr double kFrequency = 440.0;
  static constexpr double kAmplitude = 0.5;

  TonePlayer(const TempDir& dir, const PulseAudio& pulse, double seconds = 30);

 private:
  std::optional<Child> child_;
};

struct TestWindowOptions {
  std::string title = "vesk test window";
  std::uint32_t rgb = 0x3060c0;
  int width = 640;
  int height = 400;
  int x = 40;
  int y = 40;
  std::string windowClass = "vesk-test";
  std::string type = "normal";
  bool animate = false;
};

// One vesk-test-window; its window is mapped and painted once constructed.
class TestWindow {
 public:
  TestWindow(const Xvfb& x, const TestWindowOptions& options);

  std::uint32_t id() const { return id_; }
  const TestWindowOptions& options() const { return options_; }
  // Repaints the window in another colour; returns once the window has
  // finished drawing it.
  void setColor(std::uint32_t rgb);
  // Closes the window (its process ends on end of input) and waits for it.
  std::optional<ExitStatus> close(Millis timeout = Millis(3000));
  Child& process() { return child_; }

 private:
  TestWindowOptions options_;
  Child child_;
  std::string stdoutBuffer_;
  std::uint32_t id_ = 0;
};

struct DesktopOptions {
  XvfbOptions x{};
  bool windowManager = true;
  bool audio = false;  // audio server with the null sink as default
  bool tone = false;   // and the tone playing into it
};

// A whole private desktop. Members end in reverse order: windows, tone,
// audio server, window manager, X server, then the directory.
class Desktop {
 public:
  explicit Desktop(DesktopOptions options = {});
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Opens a test window and, with a window manager, waits until it manages it.
  TestWindow& addWindow(const TestWindowOptions& options);
  // The environment for vesk-capture: this X server, and this audio server or
  // none at all.
  Env env() const;
  XConnection& x11() { return *conn_; }
  const Xvfb& xvfb() const { return *x_; }
  // The servers' own processes, for tests that end them from outside (the
  // audio server only exists with `audio` or `tone`).
  Child& xServerProcess() { return x_->process(); }
  Child& audioServerProcess();
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::optional<Xvfb> x_;
  std::optional<Openbox> wm_;
  std::optional<PulseAudio> pulse_;
  std::optional<TonePlayer> tone_;
  std::unique_ptr<XConnection> conn_;
  std::list<TestWindow> windows_;
};

// The desktop's environment with the tag that marks the tool's processes.
Env taggedEnv(const Desktop& d, const ProcessTag& tag);

// Waits until `done` holds, checking every few milliseconds; false on timeout.
bool waitUntil(Millis timeout, const std::function<bool()>& done);

}  // namespace vesk::e2e
