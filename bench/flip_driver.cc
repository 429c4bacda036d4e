// vesk-bench-flip: how long a change on screen takes to reach the pipe.
//
//   vesk-bench-flip --tool PATH [--seconds N] [--cpus LIST] [--rates 30,60] [--rounds N]
//                   [--no-ffmpeg] [--ffmpeg PATH] [--wayland | --window]
//
// A 320x240 patch of a static screen flips between black and white at random
// instants 400-650 ms apart (so every change is isolated: the screen has been
// quiet for many frame intervals). The flip's time is taken on the monotonic
// clock right after the drawing request has been flushed to the server. Each
// packet's arrival is the moment its last byte has been read from the
// program's standard output; the packet is then decoded and the patch's
// pixel a quarter into it read (the pointer rests at the centre). Latency of a flip: the arrival of the first packet
// that shows the new colour, minus the flip's time.
//
// X11 (default): a private Xvfb 2560x1440 showing the benchmark picture, an
// override-redirect window of 320x240 filled with the colour (FillRectangle,
// flushed; a GetInputFocus round trip follows so that flips never queue up).
// `vesk-capture stream display <id> 1280 720 RATE 0` against FFmpeg x11grab
// of the whole screen scaled to 1280x720, MJPEG, one thread, to a pipe with
// every packet flushed, in the same run, in turn.
//
// --window (X11): the patch's own window is streamed at its size (320x240,
// no scale), by both programs (FFmpeg with -window_id): the same change
// with the least work per frame.
//
// Wayland (--wayland): a headless sway (as user 65534, pixman renderer) of
// one 2560x1440 output and a foot window of 320x240 whose background colour
// is set with an OSC 11 sequence written to the fifo its shell copies to the
// terminal; the flip's time is that write, so the figure includes foot
// reading it and drawing the window (a few milliseconds the X11 flip does
// not include). The tool only: FFmpeg has no capture of a Wayland screen.
//
// Output: per program and rate, the flips seen, the median, 90th percentile
// and largest latency, and (X11) the tool's median over FFmpeg's.

#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace vesk::bench {
namespace {

constexpr int kScreenW = 2560;
constexpr int kScreenH = 1440;
constexpr int kOutW = 1280;
constexpr int kOutH = 720;
constexpr int kPatchX = 1120;
constexpr int kPatchY = 600;
constexpr int kPatchW = 320;
constexpr int kPatchH = 240;

struct Options {
  std::string tool;
  std::string ffmpeg = "ffmpeg";
  double seconds = 15;
  std::vector<int> cpus{0, 1};
  std::vector<int> rates{30, 60};
  int rounds = 1;
  bool withFfmpeg = true;
  bool wayland = false;
  bool window = false;  // stream the patch's window itself instead of the display
};

// Flips, as the flipper made them, and what the reader saw.
class Timeline {
 public:
  void flipped(bool white, Clock::time_point at) {
    const std::lock_guard lock(mutex_);
    flips_.push_back({white, at, -1});
  }
  // A packet showing `white` arrived at `at`: the latest flip to that colour
  // not yet seen is seen now.
  void arrived(bool white, Clock::time_point at) {
    const std::lock_guard lock(mutex_);
    if (flips_.empty()) return;
    Flip& f = flips_.back();
    if (f.white == white && f.latencyMs < 0 && at >= f.at) {
      f.latencyMs = std::chrono::duration<double, std::milli>(at - f.at).count();
    }
  }
  // The latencies of flips that were seen (the last flip is left out when it
  // had no time to arrive).
  std::vector<double> latencies(int* missed) const {
    const std::lock_guard lock(mutex_);
    std::vector<double> v;
    *missed = 0;
    for (std::size_t i = 0; i < flips_.size(); ++i) {
      if (flips_[i].latencyMs >= 0) {
        v.push_back(flips_[i].latencyMs);
      } else if (i + 1 < flips_.size()) {
        ++*missed;
      }
    }
    return v;
  }

 private:
  struct Flip {
    bool white;
    Clock::time_point at;
    double latencyMs;
  };
  mutable std::mutex mutex_;
  std::vector<Flip> flips_;
};

// The colour of the patch's centre in a JPEG at the output size: 1 white, 0
// black, -1 neither (or not decodable).
class PatchReader {
 public:
  // Frames of width x height; the pixel at (x, y) is read.
  PatchReader(int width, int height, int x, int y)
      : tj_(tjInitDecompress()),
        width_(width),
        height_(height),
        x_(x),
        y_(y),
        pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {}
  PatchReader(const PatchReader&) = delete;
  PatchReader& operator=(const PatchReader&) = delete;
  ~PatchReader() { tjDestroy(tj_); }
  int colour(const std::uint8_t* jpeg, std::size_t size) {
    int w = 0, h = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(tj_, jpeg, size, &w, &h, &sub, &cs) != 0 || w != width_ || h != height_) return -1;
    if (tjDecompress2(tj_, jpeg, size, pixels_.data(), w, w * 4, h, TJPF_BGRX, TJFLAG_FASTDCT) != 0) return -1;
    const std::uint8_t* p = &pixels_[(static_cast<std::size_t>(y_) * w + x_) * 4];
    const int sum = p[0] + p[1] + p[2];
    return sum > 3 * 200 ? 1 : (sum < 3 * 50 ? 0 : -1);
  }

 private:
  tjhandle tj_;
  int width_, height_, x_, y_;
  std::vector<std::uint8_t> pixels_;
};

// Reads `fd` to its end, calling `whole(begin, size, arrival)` for each JPEG:
// the tool's video packets, or (raw) FFmpeg's concatenated JPEGs.
template <class F>
void readJpegs(int fd, bool raw, F&& whole) {
  std::vector<std::uint8_t> buf(1 << 20);
  std::vector<std::uint8_t> pending;
  std::size_t scanned = 0;  // raw: bytes already searched for an end marker
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto at = Clock::now();
    pending.insert(pending.end(), buf.begin(), buf.begin() + n);
    std::size_t used = 0;
    if (!raw) {
      while (pending.size() - used >= 5) {
        std::uint32_t len = 0;
        std::memcpy(&len, &pending[used + 1], 4);  // little-endian, as this machine
        if (pending.size() - used - 5 < len) break;
        if (pending[used] == 1) whole(&pending[used + 5], len, at);
        used += 5 + len;
      }
    } else {
      // Entropy-coded data never holds 0xFF 0xD9 (a 0xFF there is followed by 0).
      for (std::size_t i = std::max<std::size_t>(scanned, 1); i < pending.size(); ++i) {
        if (i > used && pending[i - 1] == 0xff && pending[i] == 0xd9) {
          whole(&pending[used], i + 1 - used, at);
          used = i + 1;
        }
      }
      scanned = pending.size();
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    scanned = scanned >= used ? scanned - used : 0;
  }
}

// Something that can show the patch in a colour.
class Patch {
 public:
  virtual ~Patch() = default;
  // Draws the colour and returns once the request is on its way to the
  // server (the flip's time is taken then).
  virtual void show(bool white) = 0;
  // Waits until the server has handled what was sent.
  virtual void settle() {}
};

class XPatch final : public Patch {
 public:
  explicit XPatch(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_) != 0) throw std::runtime_error("flipper: cannot connect to " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, kPatchX, kPatchY, kPatchW, kPatchH, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    gc_ = xcb_generate_id(c_);
    const std::uint32_t gcValues[] = {screen->black_pixel, 0};
    xcb_create_gc(c_, gc_, window_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, gcValues);
    white_ = screen->white_pixel;
    black_ = screen->black_pixel;
    xcb_map_window(c_, window_);
    show(false);
    settle();
  }
  ~XPatch() override { xcb_disconnect(c_); }
  void show(bool white) override {
    const std::uint32_t fg = white ? white_ : black_;
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &fg);
    const xcb_rectangle_t r{0, 0, kPatchW, kPatchH};
    xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
    xcb_flush(c_);
  }
  void settle() override { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_window_t window() const { return window_; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint32_t white_ = 0, black_ = 0;
};

// A headless sway as user 65534 with one output and a foot window of the
// patch's size and place, whose colour comes through a fifo.
class SwayPatch final : public Patch {
 public:
  SwayPatch() {
    char dirTemplate[] = "/tmp/vesk-flip.XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dirTemplate;
    if (::chown(dir_.c_str(), 65534, 65534) != 0) throw std::runtime_error("cannot hand the directory to 65534");
    std::ofstream(dir_ + "/config") << "output HEADLESS-1 resolution " << kScreenW << "x" << kScreenH
                                    << " position 0,0 bg #203040 solid_color\n"
                                       "default_border none\ndefault_floating_border none\nxwayland disable\n"
                                       "for_window [app_id=\"flip\"] floating enable, resize set "
                                    << kPatchW << " " << kPatchH << ", move position " << kPatchX << " " << kPatchY
                                    << "\n";
    const std::vector<std::string> nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    SpawnOptions s;
    s.argv = nobody;
    s.argv.insert(s.argv.end(), {"sway", "-c", dir_ + "/config"});
    s.env = {"XDG_RUNTIME_DIR=" + dir_,
             "HOME=" + dir_,
             "WLR_BACKENDS=headless",
             "WLR_RENDERER=pixman",
             "WLR_LIBINPUT_NO_DEVICES=1",
             "WAYLAND_DISPLAY=",
             "DISPLAY="};
    sway_ = spawn(s);
    if (!waitUntil([&] { return std::filesystem::exists(dir_ + "/wayland-1"); })) {
      throw std::runtime_error("sway did not start");
    }
    const std::string fifo = dir_ + "/flip.fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0 || ::chown(fifo.c_str(), 65534, 65534) != 0) {
      throw std::runtime_error("cannot make the fifo");
    }
    SpawnOptions f;
    f.argv = nobody;
    // Black from the start through the same sequence as the flips: foot's
    // option for it changed its section's name in foot 1.24.
    f.argv.insert(f.argv.end(),
                  {"foot", "--app-id=flip", "sh", "-c", "printf '\\033]11;#000000\\007\\033[?25l'; exec cat " + fifo});
    f.env = {"XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_, "WAYLAND_DISPLAY=wayland-1", "DISPLAY="};
    foot_ = spawn(f);
    fifo_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for cat
    if (fifo_ < 0) throw std::runtime_error("cannot open the fifo");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // sway places and shows the window
  }
  ~SwayPatch() override {
    if (fifo_ >= 0) ::close(fifo_);
    for (pid_t p : {foot_, sway_}) {
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      int status = 0;
      ::waitpid(p, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> clientEnv() const {
    return {"XDG_RUNTIME_DIR=" + dir_, "WAYLAND_DISPLAY=wayland-1", "DISPLAY="};
  }
  void show(bool white) override {
    const char* seq = white ? "\033]11;#ffffff\007" : "\033]11;#000000\007";
    [[maybe_unused]] const auto n = ::write(fifo_, seq, std::strlen(seq));
  }

 private:
  template <class F>
  static bool waitUntil(F&& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string dir_;
  pid_t sway_ = -1;
  pid_t foot_ = -1;
  int fifo_ = -1;
};

struct Result {
  std::string who;
  int rate = 0;
  std::vector<double> latencies;
  int missed = 0;
  double cpuMs = 0;
  std::string note;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Runs the program (tool or FFmpeg), flips the patch for `seconds`, and
// collects the latencies.
Result measure(const Options& o, Patch& patch, const std::vector<std::string>& argv,
               const std::vector<std::string>& env, bool tool, int rate) {
  Result r;
  r.who = tool ? "vesk-capture" : "ffmpeg";
  r.rate = rate;
  patch.show(false);
  patch.settle();
  Pipe in = Pipe::make();
  Pipe out = Pipe::make();
  Pipe err = Pipe::make();
  SpawnOptions s;
  s.argv = argv;
  s.env = env;
  s.cpus = o.cpus;
  s.stdinFd = in.read;
  s.stdoutFd = out.write;
  s.stderrFd = err.write;
  const auto started = Clock::now();
  const pid_t pid = spawn(s);
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  Timeline timeline;
  std::thread reader([&] {
    // A quarter into the patch: the pointer rests at the screen's centre.
    PatchReader patchReader = o.window ? PatchReader(kPatchW, kPatchH, kPatchW / 4, kPatchH / 4)
                                       : PatchReader(kOutW, kOutH, (kPatchX + kPatchW / 4) * kOutW / kScreenW,
                                                     (kPatchY + kPatchH / 4) * kOutH / kScreenH);
    readJpegs(out.read, !tool, [&](const std::uint8_t* jpeg, std::size_t size, Clock::time_point at) {
      const int c = patchReader.colour(jpeg, size);
      if (std::getenv("VESK_FLIP_DEBUG") != nullptr) {
        std::fprintf(stderr, "packet %zu bytes colour %d at %.1f ms\n", size, c,
                     std::chrono::duration<double, std::milli>(at - started).count());
      }
      if (c >= 0) timeline.arrived(c == 1, at);
    });
  });
  std::string errText;
  std::thread errReader([&] { errText = readAll(err.read); });
  // Past start-up (the tool's READY, FFmpeg's probing) before the first flip.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::mt19937 rng(static_cast<unsigned>(rate * 7919 + (tool ? 1 : 2)));
  std::uniform_int_distribution<int> gap(400, 650);
  bool white = false;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
    white = !white;
    patch.show(white);
    timeline.flipped(white, Clock::now());
    if (std::getenv("VESK_FLIP_DEBUG") != nullptr) {
      std::fprintf(stderr, "flip %d at %.1f ms\n", white ? 1 : 0,
                   std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    patch.settle();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last flip arrives
  if (tool) {
    closeFd(in.write);
  } else {
    ::kill(pid, SIGINT);
  }
  const Finished f = waitFor(pid, started);
  closeFd(in.write);
  reader.join();
  errReader.join();
  closeFd(out.read);
  closeFd(err.read);
  r.latencies = timeline.latencies(&r.missed);
  r.cpuMs = cpuSeconds(f.usage) * 1000;
  if (r.latencies.empty()) r.note = "no flip seen; stderr: " + errText.substr(0, 300);
  return r;
}

void printRow(const Result& r) {
  std::printf("| %s | %d | %zu | %d | %.1f | %.1f | %.1f | %.0f | %s |\n", r.who.c_str(), r.rate, r.latencies.size(),
              r.missed, percentile(r.latencies, 0.5), percentile(r.latencies, 0.9), percentile(r.latencies, 1.0),
              r.cpuMs, r.note.c_str());
  std::fflush(stdout);
}

int run(const Options& o) {
  const std::vector<int> serverCpus = [&] {
    auto others = otherCpus(o.cpus);
    return others.empty() ? o.cpus : others;
  }();
  pinThisThread(serverCpus);
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<Animator> background;
  std::unique_ptr<Patch> patch;
  std::vector<std::string> env;
  xcb_window_t windowId = 0;
  if (o.wayland) {
    auto sway = std::make_unique<SwayPatch>();
    env = sway->clientEnv();
    patch = std::move(sway);
  } else {
    x = std::make_unique<Xvfb>(kScreenW, kScreenH, serverCpus);
    background = std::make_unique<Animator>(x->display(), 0, 0, kScreenW, kScreenH, "vesk bench screen");
    auto xpatch = std::make_unique<XPatch>(x->display());
    windowId = xpatch->window();
    patch = std::move(xpatch);
    env = {"DISPLAY=" + x->display()};
  }
  // The display's identifier, from the tool's own list.
  std::string displayId = "0";
  {
    Pipe out = Pipe::make();
    SpawnOptions s;
    s.argv = {o.tool, "list"};
    s.env = env;
    s.stdoutFd = out.write;
    const auto started = Clock::now();
    const pid_t pid = spawn(s);
    closeFd(out.write);
    displayId = firstDisplayId(readAll(out.read));
    closeFd(out.read);
    waitFor(pid, started);
  }
  std::string cpus;
  for (int c : o.cpus) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
  if (cpus.empty()) cpus = "all";
  std::printf(
      "%s, %dx%d screen, patch %dx%d at %d,%d, stream of the %s at %dx%d; programs on CPUs %s; %.0f s per run\n\n",
      o.wayland ? "Wayland (headless sway, foot)" : "X11 (Xvfb)", kScreenW, kScreenH, kPatchW, kPatchH, kPatchX,
      kPatchY, o.window ? "patch's window" : "display", o.window ? kPatchW : kOutW, o.window ? kPatchH : kOutH,
      cpus.c_str(), o.seconds);
  std::printf("| program | fps | flips seen | missed | median ms | p90 ms | max ms | CPU ms | note |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
  std::vector<Result> results;
  for (int round = 0; round < o.rounds; ++round) {
    for (int rate : o.rates) {
      const std::string fps = std::to_string(rate);
      std::vector<std::string> toolArgs{
          o.tool, "stream", "display", displayId, std::to_string(kOutW), std::to_string(kOutH), fps, "0"};
      std::vector<std::string> ffmpegArgs{o.ffmpeg, "-hide_banner", "-nostdin",   "-loglevel", "error",
                                          "-f",     "x11grab",      "-framerate", fps};
      if (o.window) {
        const std::string id = std::to_string(windowId);
        toolArgs = {o.tool, "stream", "window", id, std::to_string(kPatchW), std::to_string(kPatchH), fps, "0"};
        ffmpegArgs.insert(ffmpegArgs.end(), {"-window_id", id, "-i", x ? x->display() : std::string()});
      } else {
        ffmpegArgs.insert(ffmpegArgs.end(),
                          {"-video_size", std::to_string(kScreenW) + "x" + std::to_string(kScreenH), "-i",
                           (x ? x->display() : std::string()) + "+0,0", "-vf",
                           "scale=" + std::to_string(kOutW) + ":" + std::to_string(kOutH), "-filter_threads", "1"});
      }
      ffmpegArgs.insert(ffmpegArgs.end(), {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "5", "-threads", "1",
                                           "-flush_packets", "1", "-f", "mjpeg", "pipe:1"});
      const bool ffmpeg = o.withFfmpeg && !o.wayland;
      const bool toolFirst = round % 2 == 0;
      if (ffmpeg && !toolFirst)
        results.push_back(measure(o, *patch, ffmpegArgs, env, false, rate)), printRow(results.back());
      results.push_back(measure(o, *patch, toolArgs, env, true, rate));
      printRow(results.back());
      if (ffmpeg && toolFirst)
        results.push_back(measure(o, *patch, ffmpegArgs, env, false, rate)), printRow(results.back());
    }
  }
  // Medians over all rounds' flips, and the ratio.
  std::printf("\n| fps | vesk-capture median ms (flips) | ffmpeg median ms (flips) | ratio | goal median <= 5 ms |\n");
  std::printf("|---:|---:|---:|---:|---|\n");
  for (int rate : o.rates) {
    std::vector<double> t, f;
    for (const auto& r : results) {
      if (r.rate != rate) continue;
      auto& into = r.who == "ffmpeg" ? f : t;
      into.insert(into.end(), r.latencies.begin(), r.latencies.end());
    }
    const double mt = percentile(t, 0.5), mf = percentile(f, 0.5);
    char ratio[32] = "-";
    if (mt > 0 && mf > 0) std::snprintf(ratio, sizeof ratio, "%.3f", mt / mf);
    std::printf("| %d | %.1f (%zu) | %s (%zu) | %s | %s |\n", rate, mt, t.size(),
                f.empty() ? "-" : std::to_string(mf).substr(0, 5).c_str(), f.size(), ratio,
                t.empty() ? "not measured" : (mt <= 5.0 ? "met" : "NOT met"));
  }
  return 0;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  vesk::bench::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--tool") {
      o.tool = value();
    } else if (a == "--ffmpeg") {
      o.ffmpeg = value();
    } else if (a == "--seconds") {
      o.seconds = std::max(1.0, std::atof(value().c_str()));
    } else if (a == "--cpus") {
      o.cpus = vesk::bench::parseCpuList(value());
    } else if (a == "--rates") {
      o.rates.clear();
      for (int r : vesk::bench::parseCpuList(value())) o.rates.push_back(r);
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--no-ffmpeg") {
      o.withFfmpeg = false;
    } else if (a == "--wayland") {
      o.wayland = true;
    } else if (a == "--window") {
      o.window = true;
    } else {
      std::fprintf(stderr,
                   "usage: vesk-bench-flip --tool PATH [--seconds N] [--cpus LIST] [--rates 30,60] [--rounds N] "
                   "[--no-ffmpeg] [--ffmpeg PATH] [--wayland | --window]\n");
      return 2;
    }
  }
  if (o.wayland && o.window) {
    std::fprintf(stderr, "vesk-bench-flip: --window is for X11 only\n");
    return 2;
  }
  if (o.tool.empty()) {
    std::fprintf(stderr, "vesk-bench-flip: --tool PATH is required\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return vesk::bench::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-bench-flip: %s\n", e.what());
    return 1;
  }
}
