#pragma once

// Shared pieces of the benchmarks: child processes pinned to chosen CPUs and
// measured with wait4, a private Xvfb, and X content that changes every frame
// (a detailed picture scrolled across a window, so every pixel differs from
// one frame to the next, the hardest case for a change-driven capture).
//
// Header-only: each benchmark is one executable.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk::bench {

using Clock = std::chrono::steady_clock;

// "0,1" or "2-5,7" -> CPU numbers; empty text -> none (no pinning).
inline std::vector<int> parseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text.find(',', i);
    const std::string part = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    const std::size_t dash = part.find('-');
    if (!part.empty()) {
      const int a = std::atoi(part.c_str());
      const int b = dash == std::string::npos ? a : std::atoi(part.c_str() + dash + 1);
      for (int c = a; c <= b; ++c) cpus.push_back(c);
    }
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return cpus;
}

// The CPUs this process may run on, minus `taken`.
inline std::vector<int> otherCpus(const std::vector<int>& taken) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    bool used = false;
    for (int t : taken) used = used || t == c;
    if (!used) out.push_back(c);
  }
  return out;
}

struct SpawnOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE added to (or replacing in) this process's environment
  std::vector<int> cpus;         // empty: no pinning
  int stdinFd = -1;              // -1: /dev/null
  int stdoutFd = -1;             // -1: /dev/null
  int stderrFd = -1;             // -1: /dev/null
  std::vector<int> keep;         // more descriptors the child gets, as 3, 4, ...
};

// posix_spawn (a vfork, so the cost does not grow with this process), then
// the child's CPU affinity; its descriptors are 0, 1, 2 and, from `keep`, 3,
// 4, ... in that order (every other descriptor here is close-on-exec).
inline pid_t spawn(const SpawnOptions& s) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& add : s.env) {
      const auto eq = add.find('=');
      if (entry.compare(0, eq + 1, add, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) envStore.push_back(entry);
  }
  for (const auto& add : s.env) envStore.push_back(add);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = s.argv;
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto stdio = [&](int fd, int target, int mode) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", mode, 0);
    }
  };
  stdio(s.stdinFd, 0, O_RDONLY);
  stdio(s.stdoutFd, 1, O_WRONLY);
  stdio(s.stderrFd, 2, O_WRONLY);
  for (std::size_t i = 0; i < s.keep.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, s.keep[i], 3 + static_cast<int>(i));
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + s.argv[0]);
  if (!s.cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : s.cpus) CPU_SET(c, &set);
    sched_setaffinity(pid, sizeof set, &set);
  }
  return pid;
}

struct Finished {
  int status = -1;
  rusage usage{};
  double wallSeconds = 0;
};

inline Finished waitFor(pid_t pid, Clock::time_point started) {
  Finished f;
  while (::wait4(pid, &f.status, 0, &f.usage) < 0 && errno == EINTR) {
  }
  f.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  return f;
}

inline double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Pipe {
  int read = -1;
  int write = -1;
  static Pipe make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return {fds[0], fds[1]};
  }
};

inline void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Children of `pid` that exist right now (from /proc: every thread's
// children file lists the children it forked).
inline int countChildren(pid_t pid) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (std::string word; in >> word;) ++count;
  }
  return count;
}

// Reads a descriptor to its end.
inline std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// The identifier of the first display in a list line.
inline std::string firstDisplayId(const std::string& line) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex("\"id\":([0-9]+),\"kind\":\"display\"")) ||
      std::regex_search(line, m, std::regex("\"kind\":\"display\"[^}]*?\"id\":([0-9]+)")) ||
      std::regex_search(line, m, std::regex("\"id\":([0-9]+)"))) {
    return m[1];
  }
  return "0";
}

// ---------------------------------------------------------------------------

// A private Xvfb of one screen at width x height x 24, with MIT-SHM, RandR
// and Composite, no TCP, local clients allowed.
class Xvfb {
 public:
  Xvfb(int width, int height, const std::vector<int>& cpus) {
    Pipe fd = Pipe::make();
    SpawnOptions s;
    s.argv = {"Xvfb",       "-displayfd", "3",
              "-screen",    "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
              "-nolisten",  "tcp",        "-noreset",
              "+extension", "MIT-SHM",    "+extension",
              "RANDR",      "+extension", "Composite",
              "+extension", "DAMAGE"};
    s.cpus = cpus;
    s.keep = {fd.write};
    pid_ = spawn(s);
    closeFd(fd.write);
    std::string number;
    char c = 0;
    pollfd p{fd.read, POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(fd.read, &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    closeFd(fd.read);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Pins the calling thread to the CPUs (none: unchanged).
inline void pinThisThread(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// One BGRX pixel of the benchmark picture at (x, y) of a w x h picture, laid
// out like a desktop: a photograph (smooth colour fields with grain) in the
// top left quarter, columns of text (8x14 glyph-like marks) in the top right,
// and flat panels with a few edges in the bottom half, so that JPEG has the
// kinds of work a real screen gives it. (Its TurboJPEG costs come close to
// the reference figures for one frame; see bench/RESULTS.md.)
inline std::uint32_t picturePixel(int x, int y, int w, int h, std::uint32_t& rng) {
  rng ^= rng << 13;
  rng ^= rng >> 17;
  rng ^= rng << 5;
  auto clamp = [](int v) { return static_cast<std::uint32_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
  auto rgb = [&](int r, int g, int b) { return (clamp(r) << 16) | (clamp(g) << 8) | clamp(b); };
  const bool left = x < w / 2;
  const bool top = y < h / 2;
  if (left && top) {
    const int grain = static_cast<int>(rng & 3) - 2;
    return rgb(128 + static_cast<int>(100.0 * std::sin(x * 0.011 + y * 0.004)) + grain,
               128 + static_cast<int>(90.0 * std::sin(y * 0.013 - x * 0.003 + 1.0)) + grain,
               128 + static_cast<int>(80.0 * std::cos((x + y) * 0.007)) + grain);
  }
  if (top) {
    // Text on a light page, with margins between columns and paragraphs.
    const int cx = x / 8;
    const int cy = y / 14;
    const bool margin = (x % std::max(1, w / 4)) < 24 || (cy % 12) == 11;
    const std::uint32_t cell = static_cast<std::uint32_t>(cx * 73856093) ^ static_cast<std::uint32_t>(cy * 19349663);
    const int ix = x % 8;
    const int iy = y % 14;
    const bool ink = !margin && ix > 0 && ix < 7 && iy > 2 && iy < 12 && ((cell >> ((ix * 3 + iy) % 29)) & 1U) != 0 &&
                     (cell % 7) != 0;  // some cells are spaces
    return ink ? rgb(30, 30, 40) : rgb(245, 245, 240);
  }
  // Panels: flat colours with borders and a few buttons.
  const int ux = x % std::max(1, w / 2);
  const int uy = y - h / 2;
  const int px = ux / 160;
  const int py = uy / 90;
  const bool border = ux % 160 < 2 || uy % 90 < 2;
  if (border) return rgb(90, 90, 100);
  const bool button = ux % 160 > 20 && ux % 160 < 120 && uy % 90 > 50 && uy % 90 < 75;
  if (button) return rgb(60, 120, 200);
  return rgb(200 + (px * 7) % 40, 205 + (py * 11) % 30, left ? 190 : 210);
}

// One BGRX pixel of a terminal's text at (x, y): light glyph-like marks in
// cells of 8x14 on a dark background, lines of up to 160 characters of
// uneven length (a build's or a log's output), some of them empty.
inline std::uint32_t terminalPixel(int x, int y, int w) {
  const int cx = x / 8;
  const int line = y / 14;
  const std::uint32_t lineHash = static_cast<std::uint32_t>(line) * 2654435761U;
  const int length = static_cast<int>(lineHash >> 20) % std::max(1, std::min(160, w / 8));
  const std::uint32_t cell = static_cast<std::uint32_t>(cx * 73856093) ^ static_cast<std::uint32_t>(line * 19349663);
  const int ix = x % 8;
  const int iy = y % 14;
  const bool ink = cx < length && ix > 0 && ix < 7 && iy > 2 && iy < 12 && ((cell >> ((ix * 3 + iy) % 29)) & 1U) != 0 &&
                   (cell % 6) != 0;
  return ink ? 0xd0d0d0U : 0x1e1e24U;
}

// How an Animator's content moves.
enum class Motion {
  sideways,  // the benchmark picture shifted by 12 pixels a step
  terminal,  // a terminal's text scrolled up by one line of 14 pixels a step,
             // a new line drawn at the bottom (what a busy terminal makes the
             // server do: a copy of the window onto itself and a new line)
};

// A window (override-redirect, so no window manager is needed) showing the
// benchmark picture, scrolled by `step` pixels per frame while animating. Its
// own X connection and thread.
class Animator {
 public:
  Animator(const std::string& display, int x, int y, int width, int height, const std::string& title,
           bool overrideRedirect = true, Motion motion = Motion::sideways)
      : width_(width), height_(height), motion_(motion) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_) != 0) throw std::runtime_error("animator: cannot connect to " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen->black_pixel, overrideRedirect ? 1U : 0U};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    const std::string cls = std::string("vesk-bench") + '\0' + "vesk-bench" + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(cls.size()), cls.data());
    gc_ = xcb_generate_id(c_);
    const std::uint32_t gcValues[] = {0};
    xcb_create_gc(c_, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, gcValues);

    // The picture twice side by side, so any offset below width shows a whole one.
    pixmap_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen->root_depth, pixmap_, window_, static_cast<std::uint16_t>(2 * width),
                      static_cast<std::uint16_t>(height));
    std::vector<std::uint32_t> rows;
    std::uint32_t rng = 0x9e3779b9U;
    const int strip = std::max(1, (1 << 20) / width);  // about 4 MB a request
    for (int y0 = 0; y0 < height; y0 += strip) {
      const int n = std::min(strip, height - y0);
      rows.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(n), 0);
      for (int yy = 0; yy < n; ++yy) {
        for (int xx = 0; xx < width; ++xx) {
          rows[static_cast<std::size_t>(yy) * width + xx] = motion == Motion::terminal
                                                                ? terminalPixel(xx, y0 + yy, width)
                                                                : picturePixel(xx, y0 + yy, width, height, rng);
        }
      }
      for (int copy = 0; copy < 2; ++copy) {
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(n), static_cast<std::int16_t>(copy * width),
                      static_cast<std::int16_t>(y0), 0, screen->root_depth, static_cast<std::uint32_t>(rows.size() * 4),
                      reinterpret_cast<const std::uint8_t*>(rows.data()));
      }
    }
    xcb_map_window(c_, window_);
    show(0);
    sync();
  }
  Animator(const Animator&) = delete;
  Animator& operator=(const Animator&) = delete;
  ~Animator() {
    stop();
    xcb_disconnect(c_);
  }

  xcb_window_t window() const { return window_; }

  // Scrolls `hz` times a second on a thread of its own (pinned to `cpus`).
  void start(double hz, const std::vector<int>& cpus) {
    stop();
    running_ = true;
    thread_ = std::thread([this, hz, cpus] {
      pinThisThread(cpus);
      const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / hz));
      auto next = Clock::now();
      while (running_) {
        show(++frame_);
        sync();  // never run ahead of the server
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Leaves the last picture on screen.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void show(std::uint64_t frame) {
    if (motion_ == Motion::terminal) {
      constexpr int kLine = 14;
      const int rows = height_ - height_ % kLine;
      if (frame == 0 || rows <= kLine) {
        xcb_copy_area(c_, pixmap_, window_, gc_, 0, 0, 0, 0, static_cast<std::uint16_t>(width_),
                      static_cast<std::uint16_t>(height_));
        return;
      }
      xcb_copy_area(c_, window_, window_, gc_, 0, kLine, 0, 0, static_cast<std::uint16_t>(width_),
                    static_cast<std::uint16_t>(rows - kLine));
      // The next line of the text, which repeats every screenful.
      const auto line = static_cast<int>((frame + static_cast<std::uint64_t>(rows / kLine) - 1) %
                                         static_cast<std::uint64_t>(rows / kLine));
      xcb_copy_area(c_, pixmap_, window_, gc_, 0, static_cast<std::int16_t>(line * kLine), 0,
                    static_cast<std::int16_t>(rows - kLine), static_cast<std::uint16_t>(width_), kLine);
      return;
    }
    const auto offset = static_cast<std::int16_t>((frame * 12) % static_cast<std::uint64_t>(width_));
    xcb_copy_area(c_, pixmap_, window_, gc_, offset, 0, 0, 0, static_cast<std::uint16_t>(width_),
                  static_cast<std::uint16_t>(height_));
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_pixmap_t pixmap_ = 0;
  int width_;
  int height_;
  Motion motion_;
  std::uint64_t frame_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// The benchmark picture as BGRX pixels in memory (for codec benchmarks).
inline std::vector<std::uint8_t> picture(int width, int height) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::uint32_t rng = 0x9e3779b9U;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = picturePixel(x, y, width, height, rng) | 0xff000000U;
      std::memcpy(&bytes[(static_cast<std::size_t>(y) * width + x) * 4], &p, 4);
    }
  }
  return bytes;
}

}  // namespace vesk::bench
