// vesk-bench-stream: the whole tool against FFmpeg, in one run, on a private
// Xvfb whose content changes every frame.
//
//   vesk-bench-stream --tool PATH [--tool PATH...] [--seconds N] [--cpus LIST] [--cases LIST]
//                     [--ffmpeg PATH] [--list-runs N] [--no-ffmpeg] [--animate-hz N] [--ffmpeg-pix-fmt F]
//                     [--rounds N] [--shared-cpus] [--content picture|terminal] [--no-ffmpeg-threads]
//
// For every case it runs `vesk-capture stream ...` and then FFmpeg (x11grab
// -> MJPEG, single-threaded, to the null muxer) at the same size and rate for
// the same time, both pinned to --cpus (default 0,1), with the X server and
// the content on the other CPUs when there are any, or with --shared-cpus on
// the same ones (the server, the changing client and the measured program
// competing for them, as on a busy desktop). Each child is measured by
// wait4: user+system time of it and its children, peak RSS. Frames: the
// tool's video packets read from its standard output; FFmpeg's own count of
// encoded frames. Cases (default all):
//   720p30    the 2560x1440 screen scaled to 1280x720 at 30 fps
//   1440p60   the screen at its own size, 60 fps
//   static    720p30 with nothing moving
//   window    a 1280x720 window, 30 fps
//   audio     720p30 with audio on, a tone playing into a private PulseAudio
//   list      `vesk-capture list` with 2 monitors and 16 windows (wall time)
// and on a second Xvfb of 3840x2160 with the same kind of content, each
// against FFmpeg single-threaded and FFmpeg with its default threads:
//   4k1440p60 4k1080p30 4k720p30   the 4K screen scaled to that size and rate
// (with more than one --tool, the 4K cases run every tool in turn with the
// others; the goals judge the first) with, beside them in the same round, a
// bare shared-memory grab loop of the
// whole 4K screen at 60 Hz (one thread, on the measured CPUs): the rate the
// X server itself can deliver; and the same loop grabbing each frame in
// bands through 8 MB (two slots of 4 MB, and sixteen of 512 KB; the next
// bands always asked for before the last arrives, nothing done with the
// pixels): the rate the server delivers to a grab whose memory does not grow
// with the screen. Content: the benchmark picture shifted sideways, or
// (--content terminal) a terminal's text scrolled up a line at a time.
// --no-ffmpeg-threads leaves out the runs of FFmpeg with its default threads.

#include <sys/shm.h>
#include <sys/stat.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pulse_server.h"

namespace vesk::bench {
namespace {

// FFmpeg's side after its inputs: single-threaded filters and MJPEG encoder,
// a fixed quantiser, frames with the same timestamp dropped (vfr) rather than
// failing the encoder, no output file. The pixel format is FFmpeg's own
// choice unless --ffmpeg-pix-fmt names one (yuvj420p: the tool's 4:2:0).
// With `singleThread` false, FFmpeg picks its own numbers of threads.
std::vector<std::string> ffmpegEncode(const std::string& pixFmt, bool singleThread = true) {
  std::vector<std::string> a;
  if (singleThread) a = {"-filter_threads", "1"};
  a.insert(a.end(), {"-c:v", "mjpeg"});
  if (!pixFmt.empty()) a.insert(a.end(), {"-pix_fmt", pixFmt});
  a.insert(a.end(), {"-q:v", "5"});
  if (singleThread) a.insert(a.end(), {"-threads", "1"});
  a.insert(a.end(), {"-fps_mode", "vfr", "-f", "null", "-"});
  return a;
}

constexpr int kScreenW = 2560;
constexpr int kScreenH = 1440;
constexpr int k4kW = 3840;
constexpr int k4kH = 2160;

struct Options {
  std::string tool;
  std::vector<std::string> otherTools;  // further builds the 4K cases run in turn with the first
  std::string ffmpeg = "ffmpeg";
  double seconds = 10;
  std::vector<int> cpus{0, 1};
  std::vector<std::string> cases{"720p30",    "1440p60",   "static",   "window", "audio",
                                 "4k1440p60", "4k1080p30", "4k720p30", "list"};
  int listRuns = 10;
  bool withFfmpeg = true;
  // Faster than the fastest capture rate, so every frame time sees a change.
  double animationHz = 150;
  std::string ffmpegPixFmt;
  // Every case this many times, the two programs in turn (in the other order
  // every second round); the goals use each case's median ratio over them.
  int rounds = 1;
  bool sharedCpus = false;  // the X server and the content on --cpus too
  Motion motion = Motion::sideways;
  bool ffmpegThreads = true;  // the 4K cases' runs of FFmpeg with its default threads
};

struct Measure {
  std::string who;
  long frames = 0;
  double seconds = 0;  // the span the frames were delivered in
  double cpu = 0;      // seconds, user + system, children included
  double sys = 0;      // seconds of system time in cpu
  long maxRssKb = 0;
  int children = -1;              // seen while running (the tool only)
  double steadyMsPerSecond = -1;  // the tool's CPU from 1 s after READY to the stop, from /proc
  bool ok = false;
  std::string note;

  double fps() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
  double cpuMsPerFrame() const { return frames > 0 ? cpu * 1000 / static_cast<double>(frames) : 0; }
  double cpuMsPerSecond() const { return seconds > 0 ? cpu * 1000 / seconds : 0; }
};

// Reads a child's packet stream to its end, counting packets by kind.
struct PacketCounter {
  long video = 0;
  long audio = 0;
  long bytes = 0;
  bool malformed = false;

  void run(int fd) {
    std::vector<std::uint8_t> buf(1 << 20);
    std::vector<std::uint8_t> pending;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes += n;
      pending.insert(pending.end(), buf.begin(), buf.begin() + n);
      std::size_t at = 0;
      while (pending.size() - at >= 5) {
        const std::uint32_t len =
            static_cast<std::uint32_t>(pending[at + 1]) | (static_cast<std::uint32_t>(pending[at + 2]) << 8) |
            (static_cast<std::uint32_t>(pending[at + 3]) << 16) | (static_cast<std::uint32_t>(pending[at + 4]) << 24);
        if (pending.size() - at - 5 < len) break;
        if (pending[at] == 1) {
          ++video;
        } else if (pending[at] == 2) {
          ++audio;
        } else {
          malformed = true;
        }
        at += 5 + len;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
};

// Each thread's name and user/system ticks so far, and the memory figures,
// from /proc.
std::string threadTimes(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() < 13) continue;
    out += " [" + stat.substr(open + 1, close - open - 1) + " u" + f[11] + " s" + f[12] + "]";
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM", 0) == 0 || line.rfind("Rss", 0) == 0) out += " [" + line + "]";
  }
  return out;
}

// CPU seconds of the calling thread so far.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User + system seconds of the process so far (its threads included).
double procCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs the tool with these arguments for `seconds` after its READY line, then
// closes its standard input.
Measure runTool(const Options& o, const std::string& display, const std::vector<std::string>& args,
                const std::string& tool = std::string()) {
  Measure m;
  m.who = tool.empty() ? "vesk-capture" : tool;
  Pipe in = Pipe::make();
  Pipe out = Pipe::make();
  Pipe err = Pipe::make();
  SpawnOptions s;
  s.argv = {tool.empty() ? o.tool : tool};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env = {"DISPLAY=" + display};
  s.cpus = o.cpus;
  s.stdinFd = in.read;
  s.stdoutFd = out.write;
  s.stderrFd = err.write;
  const auto started = Clock::now();
  const pid_t pid = spawn(s);
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);

  PacketCounter counter;
  std::thread reader([&] { counter.run(out.read); });
  // The READY line (lines before it are kept for the note), then the rest of
  // standard error in the background.
  std::string errText;
  std::string readyLine;
  {
    pollfd p{err.read, POLLIN, 0};
    const auto deadline = started + std::chrono::seconds(30);
    char c = 0;
    std::string line;
    while (readyLine.empty() && Clock::now() < deadline) {
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(err.read, &c, 1) != 1) break;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (line.rfind("READY ", 0) == 0) {
        readyLine = line;
      } else {
        errText += line + "\n";
      }
      line.clear();
    }
  }
  const bool ready = !readyLine.empty();
  std::string restErr;
  std::thread errReader([&] { restErr = readAll(err.read); });
  const auto readyAt = Clock::now();
  std::string threads;
  double steadyFrom = -1;
  double steadyFromCpu = -1;
  if (ready) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    steadyFromCpu = procCpuSeconds(pid);
    steadyFrom = std::chrono::duration<double>(Clock::now() - readyAt).count();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds / 2 - 1));
    m.children = countChildren(pid);
    if (std::getenv("VESK_BENCH_THREADS") != nullptr) threads = threadTimes(pid);
    std::this_thread::sleep_until(
        readyAt + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds)));
  }
  const auto stopAt = Clock::now();
  const double steadyToCpu = ready ? procCpuSeconds(pid) : -1;
  closeFd(in.write);
  const Finished f = waitFor(pid, started);
  reader.join();
  errReader.join();
  closeFd(out.read);
  closeFd(err.read);
  m.frames = counter.video;
  m.seconds = std::chrono::duration<double>(stopAt - readyAt).count();
  if (steadyFromCpu >= 0 && steadyToCpu >= 0 && m.seconds > steadyFrom) {
    m.steadyMsPerSecond = (steadyToCpu - steadyFromCpu) * 1000 / (m.seconds - steadyFrom);
  }
  m.cpu = cpuSeconds(f.usage);
  m.sys = static_cast<double>(f.usage.ru_stime.tv_sec) + static_cast<double>(f.usage.ru_stime.tv_usec) / 1e6;
  m.maxRssKb = f.usage.ru_maxrss;
  const bool exitedZero = WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0;
  m.ok = ready && exitedZero && !counter.malformed;
  m.note = ready ? readyLine + threads : "no READY line: " + errText.substr(0, 300);
  if (counter.audio > 0) m.note += ", " + std::to_string(counter.audio) + " audio packets";
  if (!exitedZero) m.note += " (exit status " + std::to_string(f.status) + ")";
  if (!restErr.empty()) m.note += " stderr: " + restErr.substr(0, 200);
  return m;
}

// Runs FFmpeg with these arguments for `seconds`, then interrupts it (it then
// finishes its output and prints its totals).
Measure runFfmpeg(const Options& o, const std::string& display, const std::vector<std::string>& args) {
  Measure m;
  m.who = "ffmpeg";
  if (!o.withFfmpeg) {
    m.note = "not run";
    return m;
  }
  Pipe err = Pipe::make();
  SpawnOptions s;
  s.argv = {o.ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "info"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env = {"DISPLAY=" + display};
  s.cpus = o.cpus;
  s.stderrFd = err.write;
  const auto started = Clock::now();
  const pid_t pid = spawn(s);
  closeFd(err.write);
  std::string errText;
  std::thread errReader([&] { errText = readAll(err.read); });
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const auto stopAt = Clock::now();
  ::kill(pid, SIGINT);
  const Finished f = waitFor(pid, started);
  errReader.join();
  closeFd(err.read);
  if (const char* log = std::getenv("VESK_BENCH_FFMPEG_LOG")) std::ofstream(log, std::ios::app) << errText << "\n";
  // The last progress report holds the total.
  const std::regex frameRe("frame=\\s*([0-9]+)");
  long frames = -1;
  for (auto it = std::sregex_iterator(errText.begin(), errText.end(), frameRe); it != std::sregex_iterator(); ++it) {
    frames = std::stol((*it)[1]);
  }
  m.frames = std::max(0L, frames);
  m.seconds = std::chrono::duration<double>(stopAt - started).count();
  m.cpu = cpuSeconds(f.usage);
  m.sys = static_cast<double>(f.usage.ru_stime.tv_sec) + static_cast<double>(f.usage.ru_stime.tv_usec) / 1e6;
  m.maxRssKb = f.usage.ru_maxrss;
  m.ok = frames > 0;
  if (!m.ok) m.note = "no frame count; stderr: " + errText.substr(errText.size() > 600 ? errText.size() - 600 : 0);
  return m;
}

// `vesk-capture list` once: its line and its wall time.
std::pair<std::string, double> runList(const Options& o, const std::string& display) {
  Pipe out = Pipe::make();
  SpawnOptions s;
  s.argv = {o.tool, "list"};
  s.env = {"DISPLAY=" + display};
  s.cpus = o.cpus;
  s.stdoutFd = out.write;
  const auto started = Clock::now();
  const pid_t pid = spawn(s);
  closeFd(out.write);
  std::string line = readAll(out.read);
  closeFd(out.read);
  const Finished f = waitFor(pid, started);
  return {line, f.wallSeconds};
}

std::string cpuText(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) {
    if (!s.empty()) s += ',';
    s += std::to_string(c);
  }
  return s.empty() ? "all" : s;
}

struct CaseResult {
  std::string name;
  Measure tool;
  Measure ffmpeg;
  Measure ffmpegThreads;  // FFmpeg with its default threads (4K cases)
};

// A bare loop on one thread pinned to `cpus`: xcb_shm_get_image of the whole
// screen into one segment, at most `fps` a second (each grab waits for the
// next tick; a grab that takes longer pushes the ticks back), for `seconds`.
// With `slots` > 0 the segment is `slots` slots of `slotBytes` and a frame is
// grabbed in bands of as many rows as a slot holds, every slot in flight:
// each band's slot is asked for again (the band `slots` further on) as soon
// as its reply has arrived.
Measure bareGrab(const std::string& display, int width, int height, int fps, double seconds,
                 const std::vector<int>& cpus, int slots = 0, std::size_t slotBytes = 0) {
  Measure m;
  m.who = "bare shm grab";
  if (slots > 0) {
    m.who += " in bands";
    m.note = std::to_string(slots) + " slots of " + std::to_string(slotBytes >> 10) + " KB";
  }
  std::thread t([&] {
    pinThisThread(cpus);
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0) {
      m.note = "cannot connect";
      xcb_disconnect(c);
      return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    const std::size_t bytes =
        slots > 0 ? slotBytes * static_cast<std::size_t>(slots) : rowBytes * static_cast<std::size_t>(height);
    const int bandRows = slots > 0 ? std::max(1, static_cast<int>(slotBytes / rowBytes)) : height;
    const int bands = (height + bandRows - 1) / bandRows;
    const int inFlight = slots > 0 ? std::min(slots, bands) : 1;
    const std::size_t slotStride = slots > 0 ? slotBytes : bytes;
    const int shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* mem = shmId >= 0 ? shmat(shmId, nullptr, 0) : nullptr;
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    if (mem != nullptr) {
      std::free(xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(shmId), 0)));
      shmctl(shmId, IPC_RMID, nullptr);
    }
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    const double cpu0 = threadCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = start;
    bool ok = mem != nullptr;
    while (ok && Clock::now() < end) {
      std::this_thread::sleep_until(next);
      next = std::max(next + interval, Clock::now());
      std::vector<xcb_shm_get_image_cookie_t> pending(static_cast<std::size_t>(inFlight));
      auto request = [&](int band) {
        const int y = band * bandRows;
        pending[static_cast<std::size_t>(band % inFlight)] = xcb_shm_get_image(
            c, root, 0, static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
            static_cast<std::uint16_t>(std::min(bandRows, height - y)), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, seg,
            static_cast<std::uint32_t>(slotStride * static_cast<std::size_t>(band % inFlight)));
      };
      for (int b = 0; b < inFlight; ++b) request(b);
      for (int b = 0; b < bands; ++b) {
        xcb_generic_error_t* e = nullptr;
        auto* reply = xcb_shm_get_image_reply(c, pending[static_cast<std::size_t>(b % inFlight)], &e);
        ok = ok && reply != nullptr;
        std::free(reply);
        std::free(e);
        if (b + inFlight < bands) request(b + inFlight);
      }
      if (ok) ++m.frames;
    }
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpu = threadCpuSeconds() - cpu0;
    m.ok = ok && m.frames > 0;
    if (!m.ok) m.note = "grab failed";
    if (mem != nullptr) {
      xcb_shm_detach(c, seg);
      xcb_flush(c);
      shmdt(mem);
    }
    xcb_disconnect(c);
  });
  t.join();
  return m;
}

void printHeader() {
  std::printf(
      "| case | program | frames | fps | CPU ms/frame | of it sys | CPU ms/s | steady CPU ms/s | peak RSS MB | %s",
      "children | note |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
}

void printRow(const std::string& name, const Measure& m) {
  const double sysPerFrame = m.frames > 0 ? m.sys * 1000 / static_cast<double>(m.frames) : 0;
  const std::string steady = m.steadyMsPerSecond < 0 ? "-" : std::to_string(m.steadyMsPerSecond).substr(0, 5);
  std::printf("| %s | %s | %ld | %.1f | %.2f | %.2f | %.1f | %s | %.1f | %s | %s%s |\n", name.c_str(), m.who.c_str(),
              m.frames, m.fps(), m.cpuMsPerFrame(), sysPerFrame, m.cpuMsPerSecond(), steady.c_str(),
              static_cast<double>(m.maxRssKb) / 1024.0, m.children < 0 ? "-" : std::to_string(m.children).c_str(),
              m.ok ? "" : "FAILED ", m.note.c_str());
  std::fflush(stdout);
}

// A sine tone as a 16-bit stereo 48 kHz WAV file of `seconds`.
void writeTone(const std::string& path, double seconds) {
  const std::uint32_t frames = static_cast<std::uint32_t>(seconds * 48000);
  const std::uint32_t dataBytes = frames * 4;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + dataBytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  f.write("data", 4);
  u32(dataBytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v));
  }
}

int run(const Options& o) {
  const std::vector<int> serverCpus = [&] {
    if (o.sharedCpus) return o.cpus;
    auto others = otherCpus(o.cpus);
    return others.empty() ? o.cpus : others;
  }();
  std::printf(
      "measured programs on CPUs %s; Xvfb and the content on CPUs %s; %.0f s per run; content %s at %.0f Hz; "
      "FFmpeg pixel format: %s\n",
      cpuText(o.cpus).c_str(), cpuText(serverCpus).c_str(), o.seconds,
      o.motion == Motion::terminal ? "a terminal scrolling" : "the picture moving sideways", o.animationHz,
      o.ffmpegPixFmt.empty() ? "its own choice" : o.ffmpegPixFmt.c_str());

  Xvfb x(kScreenW, kScreenH, serverCpus);
  pinThisThread(serverCpus);
  Animator screen(x.display(), 0, 0, kScreenW, kScreenH, "vesk bench screen", true, o.motion);
  const auto [firstList, firstListWall] = runList(o, x.display());
  const std::string displayId = firstDisplayId(firstList);
  std::printf("Xvfb %s %dx%d, display id %s\n", x.display().c_str(), kScreenW, kScreenH, displayId.c_str());
  // The 4K screen, only when a 4K case runs.
  const std::vector<std::string> cases4k{"4k1440p60", "4k1080p30", "4k720p30"};
  const bool with4k = std::any_of(cases4k.begin(), cases4k.end(), [&](const std::string& c) {
    return std::find(o.cases.begin(), o.cases.end(), c) != o.cases.end();
  });
  std::unique_ptr<Xvfb> x4k;
  std::unique_ptr<Animator> screen4k;
  std::string displayId4k;
  if (with4k) {
    x4k = std::make_unique<Xvfb>(k4kW, k4kH, serverCpus);
    screen4k = std::make_unique<Animator>(x4k->display(), 0, 0, k4kW, k4kH, "vesk bench 4k screen", true, o.motion);
    displayId4k = firstDisplayId(runList(o, x4k->display()).first);
    std::printf("Xvfb %s %dx%d, display id %s\n", x4k->display().c_str(), k4kW, k4kH, displayId4k.c_str());
  }
  std::printf("\n");

  const std::string grabInput = x.display() + "+0,0";
  const std::vector<std::string> encode = ffmpegEncode(o.ffmpegPixFmt);
  // Live inputs need room to queue, or FFmpeg stalls with two of them.
  auto ffmpegScreen = [&](int fps, const std::string& size, bool scale, bool audio = false,
                          const std::string& input = std::string(), const std::string& screenSize = "2560x1440",
                          bool singleThread = true) {
    std::vector<std::string> a{
        "-thread_queue_size", "64",          "-f",       "x11grab", "-framerate",
        std::to_string(fps),  "-video_size", screenSize, "-i",      input.empty() ? grabInput : input};
    if (audio) {
      a.insert(a.end(), {"-thread_queue_size", "64", "-f", "pulse", "-i",
                         std::string(backend::PulseServer::kSink) + ".monitor", "-c:a", "pcm_f32le"});
    }
    if (scale) a.insert(a.end(), {"-vf", "scale=" + size});
    const auto enc = singleThread ? encode : ffmpegEncode(o.ffmpegPixFmt, false);
    a.insert(a.end(), enc.begin(), enc.end());
    return a;
  };
  std::vector<Measure> bareGrabs;
  // Banded bare grabs: 2 x 4 MB, 16 x 512 KB (8 MB each).
  constexpr std::size_t kBandMemory = std::size_t{8} << 20;
  constexpr int kBandSlots[] = {2, 16};
  std::map<int, std::vector<Measure>> bandedGrabs;

  std::vector<CaseResult> results;
  printHeader();
  auto has = [&](const std::string& name) { return std::find(o.cases.begin(), o.cases.end(), name) != o.cases.end(); };
  auto record = [&](const std::string& label, const std::string& name, Measure tool, Measure ffmpeg,
                    std::optional<Measure> threads = std::nullopt) {
    printRow(label, tool);
    printRow(label, ffmpeg);
    if (threads) {
      threads->who = "ffmpeg (default threads)";
      printRow(label, *threads);
    }
    results.push_back({name, std::move(tool), std::move(ffmpeg), threads ? std::move(*threads) : Measure{}});
  };

  for (int round = 0; round < o.rounds; ++round) {
    // The programs take turns going first, so that a drift of the machine
    // during a round falls on both alike.
    const bool toolFirst = round % 2 == 0;
    auto pair = [&](const std::string& name, const std::vector<std::string>& toolArgs,
                    const std::vector<std::string>& ffmpegArgs) {
      Measure t, f;
      if (toolFirst) {
        t = runTool(o, x.display(), toolArgs);
        f = runFfmpeg(o, x.display(), ffmpegArgs);
      } else {
        f = runFfmpeg(o, x.display(), ffmpegArgs);
        t = runTool(o, x.display(), toolArgs);
      }
      record(o.rounds > 1 ? name + " #" + std::to_string(round + 1) : name, name, std::move(t), std::move(f));
    };
    if (has("720p30")) {
      screen.start(o.animationHz, serverCpus);
      pair("720p30", {"stream", "display", displayId, "1280", "720", "30", "0"}, ffmpegScreen(30, "1280:720", true));
    }
    if (has("1440p60")) {
      screen.start(o.animationHz, serverCpus);
      pair("1440p60", {"stream", "display", displayId, "2560", "1440", "60", "0"},
           ffmpegScreen(60, "2560:1440", false));
    }
    if (has("static")) {
      screen.stop();
      pair("static", {"stream", "display", displayId, "1280", "720", "30", "0"}, ffmpegScreen(30, "1280:720", true));
    }
    if (has("window")) {
      screen.stop();
      Animator window(x.display(), 640, 360, 1280, 720, "vesk bench window", false);
      window.start(o.animationHz, serverCpus);
      const std::string id = std::to_string(window.window());
      std::vector<std::string> a{"-thread_queue_size", "64", "-f", "x11grab",  "-framerate", "30",
                                 "-window_id",         id,   "-i", x.display()};
      a.insert(a.end(), encode.begin(), encode.end());
      pair("window", {"stream", "window", id, "1280", "720", "30", "0"}, a);
    }
    if (has("audio")) {
      std::string error;
      auto pulse = backend::PulseServer::start(&error);
      if (!pulse) {
        std::printf("| audio | - | - | - | - | - | - | - | no PulseAudio: %s |\n", error.c_str());
      } else {
        const std::string wav = pulse->directory() + "/tone.wav";
        writeTone(wav, 3 * o.seconds + 10);
        const pid_t tone = pulse->spawnClient({"paplay", "-d", backend::PulseServer::kSink, wav});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screen.start(o.animationHz, serverCpus);
        pair("audio", {"stream", "display", displayId, "1280", "720", "30", "1"},
             ffmpegScreen(30, "1280:720", true, true));
        ::kill(tone, SIGTERM);
        backend::PulseServer::waitClient(tone, std::chrono::seconds(3));
      }
    }
    if (with4k) {
      screen.stop();
      screen4k->start(o.animationHz, serverCpus);
      const std::string suffix = o.rounds > 1 ? " #" + std::to_string(round + 1) : "";
      // What the server itself delivers: the bare grab loop at 60 Hz.
      bareGrabs.push_back(bareGrab(x4k->display(), k4kW, k4kH, 60, o.seconds, o.cpus));
      printRow("4K bare grab" + suffix, bareGrabs.back());
      for (const int slots : kBandSlots) {
        bandedGrabs[slots].push_back(
            bareGrab(x4k->display(), k4kW, k4kH, 60, o.seconds, o.cpus, slots, kBandMemory / slots));
        printRow("4K bare grab" + suffix, bandedGrabs[slots].back());
      }
      const std::string screenSize = std::to_string(k4kW) + "x" + std::to_string(k4kH);
      const std::string input = x4k->display() + "+0,0";
      struct Size {
        const char* name;
        int w, h, fps;
      };
      for (const Size c :
           {Size{"4k1440p60", 2560, 1440, 60}, Size{"4k1080p30", 1920, 1080, 30}, Size{"4k720p30", 1280, 720, 30}}) {
        if (!has(c.name)) continue;
        const std::string w = std::to_string(c.w), h = std::to_string(c.h), fps = std::to_string(c.fps);
        // The programs take turns; a different one goes first each round.
        const int programs = 3 + static_cast<int>(o.otherTools.size());
        std::vector<Measure> m(static_cast<std::size_t>(programs));
        const std::vector<std::string> args{"stream", "display", displayId4k, w, h, fps, "0"};
        for (int k = 0; k < programs; ++k) {
          const int which = (k + round) % programs;
          if (which == 2 && !o.ffmpegThreads) {
            m[2].note = "not run";
            continue;
          }
          if (which == 0) {
            m[0] = runTool(o, x4k->display(), args);
          } else if (which >= 3) {
            m[static_cast<std::size_t>(which)] =
                runTool(o, x4k->display(), args, o.otherTools[static_cast<std::size_t>(which - 3)]);
          } else {
            m[which] = runFfmpeg(o, x4k->display(),
                                 ffmpegScreen(c.fps, w + ":" + h, true, false, input, screenSize, which == 1));
          }
        }
        for (int t = 3; t < programs; ++t) printRow(c.name + suffix, m[static_cast<std::size_t>(t)]);
        record(c.name + suffix, c.name, std::move(m[0]), std::move(m[1]), std::move(m[2]));
      }
      screen4k->stop();
    }
  }
  screen.stop();

  double listMedian = -1;
  double listMax = -1;
  std::size_t listThumbs = 0;
  if (has("list")) {
    // Two monitors side by side, and 16 windows over them.
    const std::string xr = "DISPLAY=" + x.display() + " xrandr";
    const int rc = std::system((xr + " --setmonitor left 1280/338x1440/381+0+0 screen && " + xr +
                                " --setmonitor right 1280/338x1440/381+1280+0 none")
                                   .c_str());
    std::vector<std::unique_ptr<Animator>> windows;
    for (int i = 0; i < 16; ++i) {
      windows.push_back(std::make_unique<Animator>(x.display(), 40 + (i % 4) * 600, 40 + (i / 4) * 340, 560, 320,
                                                   "vesk bench window " + std::to_string(i + 1), false));
    }
    std::vector<double> walls;
    std::string line;
    for (int i = 0; i < o.listRuns; ++i) {
      auto [l, wall] = runList(o, x.display());
      walls.push_back(wall);
      line = l;
    }
    std::sort(walls.begin(), walls.end());
    listMedian = walls[walls.size() / 2];
    listMax = walls.back();
    for (std::size_t at = line.find("data:image/jpeg;base64,"); at != std::string::npos;
         at = line.find("data:image/jpeg;base64,", at + 1)) {
      ++listThumbs;
    }
    std::printf(
        "\nlist (xrandr rc %d): %zu thumbnails in the line, %zu bytes; wall over %d runs: median %.1f ms, "
        "max %.1f ms\n",
        rc, listThumbs, line.size(), o.listRuns, listMedian * 1000, listMax * 1000);
  }

  // Goals, from the figures of this run.
  std::printf("\n| goal | measured | verdict |\n|---|---|---|\n");
  auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
  long worstRss = 0;
  int children = 0;
  for (const auto& r : results) {
    if (r.name.rfind("4k", 0) != 0) worstRss = std::max(worstRss, r.tool.maxRssKb);
    children = std::max(children, r.tool.children);
  }
  auto rounds = [&](const std::string& name) {
    std::vector<const CaseResult*> v;
    for (const auto& r : results) {
      if (r.name == name) v.push_back(&r);
    }
    return v;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  // A ratio is only a measurement when both programs ran and delivered.
  struct Compared {
    bool measured = false;  // in every round
    double ratio = 0, toolMs = 0, ffmpegMs = 0, worstFps = 0;
    std::string each;  // the rounds' ratios
  };
  auto compare = [&](const std::string& name) {
    Compared c;
    const auto rs = rounds(name);
    if (rs.empty()) return c;
    std::vector<double> ratios, tool, ffmpeg;
    c.measured = true;
    c.worstFps = rs.front()->tool.fps();
    for (const CaseResult* r : rs) {
      const bool ok = r->tool.ok && r->ffmpeg.ok && r->tool.frames > 0 && r->ffmpeg.cpuMsPerFrame() > 0;
      c.measured = c.measured && ok;
      c.worstFps = std::min(c.worstFps, r->tool.fps());
      if (!ok) continue;
      ratios.push_back(r->tool.cpuMsPerFrame() / r->ffmpeg.cpuMsPerFrame());
      tool.push_back(r->tool.cpuMsPerFrame());
      ffmpeg.push_back(r->ffmpeg.cpuMsPerFrame());
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s%.3f", c.each.empty() ? "" : ", ", ratios.back());
      c.each += buf;
    }
    c.ratio = median(ratios);
    c.toolMs = median(tool);
    c.ffmpegMs = median(ffmpeg);
    return c;
  };
  auto ratioText = [&](const Compared& c) {
    char buf[256];
    if (!c.measured) return std::string("not measured (a program failed or did not run)");
    if (o.rounds > 1) {
      std::snprintf(buf, sizeof buf, "median %.3f x over %d rounds (%s); medians %.2f / %.2f ms", c.ratio, o.rounds,
                    c.each.c_str(), c.toolMs, c.ffmpegMs);
    } else {
      std::snprintf(buf, sizeof buf, "%.3f x (%.2f / %.2f ms)", c.ratio, c.toolMs, c.ffmpegMs);
    }
    return std::string(buf);
  };
  for (const std::string name : {"720p30", "1440p60", "static", "window", "audio"}) {
    if (rounds(name).empty()) continue;
    const Compared c = compare(name);
    if (name == "720p30") {
      std::printf("| 720p30 CPU/frame <= 0.20 x FFmpeg | %s | %s |\n", ratioText(c).c_str(),
                  verdict(c.measured && c.ratio <= 0.20));
    } else if (name == "1440p60") {
      std::printf("| 1440p60 CPU/frame <= 0.25 x FFmpeg | %s | %s |\n", ratioText(c).c_str(),
                  verdict(c.measured && c.ratio <= 0.25));
      std::printf("| 1440p60 holds >= 57 fps | %.1f fps (the slowest round) | %s |\n", c.worstFps,
                  verdict(c.worstFps >= 57));
    } else {
      std::printf("| %s CPU/frame vs FFmpeg (no goal) | %s | - |\n", name.c_str(), ratioText(c).c_str());
    }
  }
  if (!rounds("static").empty() && !rounds("720p30").empty()) {
    std::vector<double> stSteady, chSteady, stWhole, chWhole;
    for (const CaseResult* r : rounds("static")) {
      stSteady.push_back(r->tool.steadyMsPerSecond);
      stWhole.push_back(r->tool.cpuMsPerSecond());
    }
    for (const CaseResult* r : rounds("720p30")) {
      chSteady.push_back(r->tool.steadyMsPerSecond);
      chWhole.push_back(r->tool.cpuMsPerSecond());
    }
    const double st = median(stSteady), ch = median(chSteady);
    if (ch > 0 && st >= 0) {
      const double share = st / ch;
      const double whole = median(stWhole) / median(chWhole);
      std::printf(
          "| static screen CPU <= 5%% of changing (720p30; steady CPU ms/s%s) | %.1f%% (%.1f / %.1f ms/s; "
          "%.1f%% over the whole runs, start-up included) | %s |\n",
          o.rounds > 1 ? ", medians" : "", share * 100, st, ch, whole * 100, verdict(share <= 0.05));
    } else {
      std::printf("| static screen CPU <= 5%% of changing | not measured | NOT met |\n");
    }
  }
  if (with4k) {
    // The 4K screen's goals: against the server's own limit, against the
    // 1440p screen's 1440p60 in the same run, and peak memory.
    std::vector<double> bareFps;
    for (const auto& b : bareGrabs) bareFps.push_back(b.ok ? b.fps() : 0);
    const double serverFps = bareFps.empty() ? 0 : *std::min_element(bareFps.begin(), bareFps.end());
    auto toolMedian = [&](const std::string& name, auto field) {
      std::vector<double> v;
      for (const CaseResult* r : rounds(name)) {
        if (r->tool.ok) v.push_back(field(r->tool));
      }
      return v.empty() ? -1.0 : median(v);
    };
    auto worstRssOf = [&](const std::string& name) {
      long w = -1;
      for (const CaseResult* r : rounds(name)) w = std::max(w, r->tool.maxRssKb);
      return w;
    };
    std::printf("| 4K bare shm grab loop at 60 Hz (the server's limit) | %.1f fps (the slowest round; all: ",
                serverFps);
    for (std::size_t i = 0; i < bareFps.size(); ++i) std::printf("%s%.1f", i ? ", " : "", bareFps[i]);
    std::printf(") | - |\n");
    for (const auto& [slots, grabs] : bandedGrabs) {
      std::vector<double> fps;
      for (const auto& b : grabs) fps.push_back(b.ok ? b.fps() : 0);
      std::printf("| 4K bare grab in bands through 8 MB, %d slots, at 60 Hz | %.1f fps (the slowest round; all: ",
                  slots, fps.empty() ? 0 : *std::min_element(fps.begin(), fps.end()));
      for (std::size_t i = 0; i < fps.size(); ++i) std::printf("%s%.1f", i ? ", " : "", fps[i]);
      std::printf(") | - |\n");
    }
    if (!rounds("4k1440p60").empty()) {
      const Compared c = compare("4k1440p60");
      const double goalFps = std::min(59.0, serverFps);
      std::printf(
          "| 4K 1440p60 >= 59 fps, or the bare grab's rate when lower | %.1f fps (the slowest round), goal %.1f "
          "| %s |\n",
          c.worstFps, goalFps, verdict(c.worstFps >= goalFps && goalFps > 0));
      // The pair of each round: frames the tool delivered against FFmpeg
      // single-threaded, both on the same CPUs for the same time.
      {
        std::string pairs;
        bool allAtLeast = c.measured;
        for (const CaseResult* r : rounds("4k1440p60")) {
          char buf[96];
          std::snprintf(buf, sizeof buf, "%s%.1f / %.1f", pairs.empty() ? "" : ", ", r->tool.fps(), r->ffmpeg.fps());
          pairs += buf;
          allAtLeast = allAtLeast && r->tool.ok && r->ffmpeg.ok && r->tool.fps() >= r->ffmpeg.fps();
        }
        std::printf("| 4K 1440p60 fps >= FFmpeg -threads 1 in the same round | tool / FFmpeg: %s | %s |\n",
                    pairs.c_str(), verdict(allAtLeast));
      }
      const double k4 = toolMedian("4k1440p60", [](const Measure& m) { return m.cpuMsPerFrame(); });
      const double k1 = toolMedian("1440p60", [](const Measure& m) { return m.cpuMsPerFrame(); });
      if (k4 > 0 && k1 > 0) {
        std::printf(
            "| 4K 1440p60 CPU/frame <= 1.3 x 1440p60 from the 1440p screen | %.2f x (medians %.2f / %.2f ms) "
            "| %s |\n",
            k4 / k1, k4, k1, verdict(k4 / k1 <= 1.3));
      } else {
        std::printf(
            "| 4K 1440p60 CPU/frame <= 1.3 x 1440p60 from the 1440p screen | not measured (run the 1440p60 "
            "case too) | NOT met |\n");
      }
      std::printf("| 4K 1440p60 peak RSS <= 45 MB | %.1f MB worst | %s |\n",
                  static_cast<double>(worstRssOf("4k1440p60")) / 1024.0,
                  verdict(worstRssOf("4k1440p60") > 0 && worstRssOf("4k1440p60") <= 45 * 1024));
    }
    if (!rounds("4k1080p30").empty()) {
      std::printf("| 4K 1080p30 peak RSS <= 35 MB | %.1f MB worst | %s |\n",
                  static_cast<double>(worstRssOf("4k1080p30")) / 1024.0,
                  verdict(worstRssOf("4k1080p30") > 0 && worstRssOf("4k1080p30") <= 35 * 1024));
    }
    for (const auto& name : cases4k) {
      if (rounds(name).empty()) continue;
      std::vector<double> single, threads;
      for (const CaseResult* r : rounds(name)) {
        if (!r->tool.ok || r->tool.frames == 0) continue;
        if (r->ffmpeg.ok && r->ffmpeg.cpuMsPerFrame() > 0) {
          single.push_back(r->tool.cpuMsPerFrame() / r->ffmpeg.cpuMsPerFrame());
        }
        if (r->ffmpegThreads.ok && r->ffmpegThreads.cpuMsPerFrame() > 0) {
          threads.push_back(r->tool.cpuMsPerFrame() / r->ffmpegThreads.cpuMsPerFrame());
        }
      }
      std::printf(
          "| %s CPU/frame vs FFmpeg -threads 1 / default threads (no goal) | %.3f x / %.3f x (medians) | - "
          "|\n",
          name.c_str(), single.empty() ? 0.0 : median(single), threads.empty() ? 0.0 : median(threads));
    }
  }
  if (!results.empty()) {
    std::printf("| peak RSS <= 40 MB in every case (2560x1440 screen) | %.1f MB worst | %s |\n",
                static_cast<double>(worstRss) / 1024.0, verdict(worstRss <= 40 * 1024));
    std::printf("| the tool starts no child processes | %d seen | %s |\n", children, verdict(children == 0));
  }
  if (listMedian >= 0) {
    std::printf(
        "| list, 2 monitors + 16 windows, thumbnails, <= 100 ms wall | median %.1f ms, max %.1f ms, %zu "
        "thumbnails | %s |\n",
        listMedian * 1000, listMax * 1000, listThumbs, verdict(listMax <= 0.100 && listThumbs == 18));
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
      (o.tool.empty() ? o.tool : o.otherTools.emplace_back()) = value();
    } else if (a == "--ffmpeg") {
      o.ffmpeg = value();
    } else if (a == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (a == "--cpus") {
      o.cpus = vesk::bench::parseCpuList(value());
    } else if (a == "--cases") {
      std::stringstream ss(value());
      o.cases.clear();
      for (std::string c; std::getline(ss, c, ',');) o.cases.push_back(c);
    } else if (a == "--animate-hz") {
      o.animationHz = std::max(1.0, std::atof(value().c_str()));
    } else if (a == "--ffmpeg-pix-fmt") {
      o.ffmpegPixFmt = value();
    } else if (a == "--shared-cpus") {
      o.sharedCpus = true;
    } else if (a == "--content") {
      const std::string c = value();
      if (c != "picture" && c != "terminal") {
        std::fprintf(stderr, "--content takes picture or terminal\n");
        return 2;
      }
      o.motion = c == "terminal" ? vesk::bench::Motion::terminal : vesk::bench::Motion::sideways;
    } else if (a == "--no-ffmpeg-threads") {
      o.ffmpegThreads = false;
    } else if (a == "--no-ffmpeg") {
      o.withFfmpeg = false;
    } else if (a == "--list-runs") {
      o.listRuns = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(value().c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: vesk-bench-stream --tool PATH [--seconds N] [--cpus LIST] [--cases LIST] [--ffmpeg PATH] "
                   "[--list-runs N] [--no-ffmpeg] [--animate-hz N] [--ffmpeg-pix-fmt F] [--rounds N] "
                   "[--shared-cpus] [--content picture|terminal] [--no-ffmpeg-threads]\n");
      return 2;
    }
  }
  if (o.tool.empty()) {
    std::fprintf(stderr, "vesk-bench-stream: --tool PATH is required\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return vesk::bench::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-bench-stream: %s\n", e.what());
    return 1;
  }
}
