// `list` with 2 monitors and 16 windows on a private Xvfb 2560x1440,
// thumbnails included. Xvfb runs on the CPUs this process does not (when
// there are any), as in the whole-tool driver: the measured side is the
// client, and both sides ask the same server.
//
// list/2_monitors_16_windows/bare_threads:N pairs, in the same loop:
//   vesk: the list command's own code path in this process, as `main` wires
//     it: a new exec::Runtime, platform::makePlatform() (the X11 capture
//     service and TurboJPEG codecs; DISPLAY set, WAYLAND_DISPLAY unset) and
//     list::runList on the coroutine pool, its line written into memory.
//     Everything the command does runs: the connections to the server, the
//     enumeration, the thumbnails on the service's four still-image threads
//     (each window through its Composite pixmap), the encodes on the pool,
//     the JSON line. Only the process's start-up and exit are left out (see
//     the second benchmark).
//   bare: the fewest library calls that make the same line: xcb_connect;
//     RandR QueryVersion and GetMonitors for the displays and QueryTree of
//     the root (one round trip); then for every child its attributes and
//     geometry (shown and ordinary windows, front-most first, at most 16, at
//     their size), WM_NAME and WM_CLASS for title and app (one round trip); per
//     source a GetImage (displays: the monitor's area of the root; windows:
//     CompositeRedirectWindow, NameWindowPixmap, GetImage of the pixmap,
//     FreePixmap, CompositeUnredirectWindow: a covered window needs its own
//     pixmap, and the redirection must be undone), libyuv::ARGBScale (box) to
//     the thumbnail size, tjCompress2 with the tool's flags and quality into a
//     tjBufSize buffer, Base64; then the line with nlohmann::ordered_json.
//     With N = 1 it does all of that in turn on one thread and one
//     connection: the plain floor. With N = 4 the sources are shared out to
//     four threads, each with its own connection and compressor, the way the
//     tool spreads its thumbnails over four still-image threads: the floor
//     for the tool's own concurrency.
//   The two lines must be byte for byte the same, or the benchmark fails.
//   Only the wall ratio means anything here: the CPU figures are those of the
//   calling thread, and on both sides most of the work runs on others.
//
// list/process_spawn_to_exit: `vesk-capture list` as a whole process, wall
// time from posix_spawn to its exit (median), goal <= 100 ms; the in-process
// run is timed beside it, so the difference is the process's start-up,
// dynamic linking and exit.

#include <libyuv.h>
#include <turbojpeg.h>
#include <xcb/composite.h>
#include <xcb/randr.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "bench_support.h"
#include "command/command_env.h"
#include "command/fit_even_size.h"
#include "exec/runtime.h"
#include "list/base64.h"
#include "list/list_command.h"
#include "platform/platform.h"

namespace vesk::bench {
namespace {

constexpr int kW = 2560;
constexpr int kH = 1440;
constexpr int kWindows = 16;
constexpr int kWindowW = 560;
constexpr int kWindowH = 320;

// The CPUs of this machine that this process may not run on: where Xvfb goes.
std::vector<int> serverCpus() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return {};
  std::vector<int> out;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  for (int c = 0; c < online && c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &mine)) out.push_back(c);
  }
  return out;
}

// The screen, two RandR monitors and 16 windows, all showing the benchmark
// picture; the windows overlap nothing but the full-screen one.
struct Scene {
  Xvfb x{kW, kH, serverCpus()};
  Animator screen{x.display(), 0, 0, kW, kH, "vesk bench screen"};
  std::vector<std::unique_ptr<Animator>> windows;
  bool ok = false;

  Scene() {
    const std::string xr = "DISPLAY=" + x.display() + " xrandr";
    ok = std::system((xr + " --setmonitor left 1280/338x1440/381+0+0 screen && " + xr +
                      " --setmonitor right 1280/338x1440/381+1280+0 none >/dev/null")
                         .c_str()) == 0;
    for (int i = 0; i < kWindows; ++i) {
      windows.push_back(std::make_unique<Animator>(x.display(), 40 + (i % 4) * 600, 40 + (i / 4) * 340, kWindowW,
                                                   kWindowH, "vesk bench window " + std::to_string(i + 1), false));
    }
  }
};

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* raw) {
  return Reply<T>(raw, &std::free);
}

// The tool's side: the list command's body in this process, as main runs it.
std::string runListInProcess() {
  exec::Runtime runtime;
  platform::Platform platform = platform::makePlatform();
  char* text = nullptr;
  std::size_t size = 0;
  base::ProcessIO io;
  io.out = open_memstream(&text, &size);
  io.exit = [](int) {};
  {
    command::CommandEnv env{runtime, *platform.capture, *platform.codecs, io};
    asio::co_spawn(runtime.pool(), list::runList(env), asio::use_future).get();
  }
  std::fclose(io.out);
  std::string line(text, size);
  std::free(text);
  return line;
}

// One source of the bare side.
struct BareSource {
  bool window = false;
  xcb_window_t id = 0;  // the window, or the display's id in the line
  int x = 0, y = 0, w = 0, h = 0;
  int quality = 0;
  std::string title, app;
  std::string thumb;
};

// What one bare worker needs for its sources: a connection and a compressor.
struct BareWorker {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  tjhandle tj = nullptr;
  std::vector<std::uint8_t> scaled;
  std::vector<unsigned char> jpeg;
  bool failed = false;

  explicit BareWorker(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    failed = xcb_connection_has_error(c) != 0;
    if (!failed) root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    tj = tjInitCompress();
    failed = failed || tj == nullptr;
  }
  BareWorker(const BareWorker&) = delete;
  BareWorker& operator=(const BareWorker&) = delete;
  ~BareWorker() {
    if (tj != nullptr) tjDestroy(tj);
    xcb_disconnect(c);
  }

  void thumbnail(BareSource& s) {
    xcb_drawable_t drawable = root;
    xcb_pixmap_t pixmap = 0;
    if (s.window) {
      xcb_composite_redirect_window(c, s.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      pixmap = xcb_generate_id(c);
      xcb_composite_name_window_pixmap(c, s.id, pixmap);
      drawable = pixmap;
    }
    auto image =
        reply(xcb_get_image_reply(c,
                                  xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(s.x),
                                                static_cast<std::int16_t>(s.y), static_cast<std::uint16_t>(s.w),
                                                static_cast<std::uint16_t>(s.h), ~0U),
                                  nullptr));
    if (s.window) {
      xcb_free_pixmap(c, pixmap);
      xcb_composite_unredirect_window(c, s.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    if (!image) {
      failed = true;
      return;
    }
    const command::EvenSize t = command::fitEvenSize(s.w, s.h, 320, 180);
    const int tw = static_cast<int>(t.width);
    const int th = static_cast<int>(t.height);
    scaled.resize(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 4);
    libyuv::ARGBScale(xcb_get_image_data(image.get()), s.w * 4, s.w, s.h, scaled.data(), tw * 4, tw, th,
                      libyuv::kFilterBox);
    image.reset();
    jpeg.resize(tjBufSize(tw, th, TJSAMP_420));
    unsigned char* dst = jpeg.data();
    unsigned long size = jpeg.size();
    if (tjCompress2(tj, scaled.data(), tw, tw * 4, th, TJPF_BGRX, &dst, &size, TJSAMP_420, s.quality,
                    TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0) {
      failed = true;
      return;
    }
    s.thumb = "data:image/jpeg;base64," + list::base64Encode({jpeg.data(), size});
  }
};

// The second string of WM_CLASS (the class), else the first.
std::string className(const xcb_get_property_reply_t* r) {
  if (r == nullptr) return {};
  const std::string value(static_cast<const char*>(xcb_get_property_value(r)),
                          static_cast<std::size_t>(xcb_get_property_value_length(r)));
  const auto nul = value.find('\0');
  if (nul == std::string::npos) return value;
  std::string cls = value.substr(nul + 1);
  if (const auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
  return cls.empty() ? value.substr(0, nul) : cls;
}

std::string bareList(const std::string& display, int threads, bool* failed) {
  std::vector<BareSource> sources;
  {
    BareWorker first(display);
    xcb_connection_t* c = first.c;
    // Two round trips: the monitors and the root's children, then what the
    // line needs of each child.
    const auto version = xcb_randr_query_version(c, 1, 5);
    const auto monitorsCookie = xcb_randr_get_monitors(c, first.root, 1);
    const auto treeCookie = xcb_query_tree(c, first.root);
    std::free(xcb_randr_query_version_reply(c, version, nullptr));
    auto monitors = reply(xcb_randr_get_monitors_reply(c, monitorsCookie, nullptr));
    auto tree = reply(xcb_query_tree_reply(c, treeCookie, nullptr));
    if (!monitors || !tree) {
      *failed = true;
      return {};
    }
    // Children come bottom first; the line lists the front-most first.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    std::vector<xcb_window_t> frontFirst(children, children + xcb_query_tree_children_length(tree.get()));
    std::reverse(frontFirst.begin(), frontFirst.end());
    struct Asked {
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_geometry_cookie_t geometry;
      xcb_get_property_cookie_t name, cls;
    };
    std::vector<Asked> asked;
    for (xcb_window_t w : frontFirst) {
      asked.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                       xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 1024),
                       xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024)});
    }
    std::vector<BareSource> displays;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      BareSource s;
      s.id = xcb_randr_monitor_info_outputs_length(it.data) > 0 ? xcb_randr_monitor_info_outputs(it.data)[0]
                                                                : it.data->name;
      s.x = it.data->x;
      s.y = it.data->y;
      s.w = it.data->width;
      s.h = it.data->height;
      s.quality = 62;
      // The primary first, then in RandR's order.
      displays.insert(it.data->primary != 0 ? displays.begin() : displays.end(), s);
    }
    for (std::size_t i = 0; i < displays.size(); ++i) displays[i].title = "Display " + std::to_string(i + 1);
    sources = std::move(displays);
    std::size_t windows = 0;
    for (std::size_t i = 0; i < frontFirst.size(); ++i) {
      auto attributes = reply(xcb_get_window_attributes_reply(c, asked[i].attributes, nullptr));
      auto geometry = reply(xcb_get_geometry_reply(c, asked[i].geometry, nullptr));
      auto name = reply(xcb_get_property_reply(c, asked[i].name, nullptr));
      auto cls = reply(xcb_get_property_reply(c, asked[i].cls, nullptr));
      // Shown, ordinary windows, at most 16 of them.
      if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
          attributes->override_redirect != 0 || windows == 16) {
        continue;
      }
      ++windows;
      BareSource s;
      s.window = true;
      s.id = frontFirst[i];
      s.w = geometry->width;
      s.h = geometry->height;
      s.quality = 58;
      if (name) {
        s.title.assign(static_cast<const char*>(xcb_get_property_value(name.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
      }
      s.app = className(cls.get());
      sources.push_back(std::move(s));
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> anyFailed{false};
    auto work = [&](BareWorker& worker) {
      for (std::size_t i; (i = next.fetch_add(1)) < sources.size();) worker.thumbnail(sources[i]);
      if (worker.failed) anyFailed = true;
    };
    std::vector<std::thread> others;
    for (int t = 1; t < threads; ++t) {
      others.emplace_back([&] {
        BareWorker worker(display);
        work(worker);
      });
    }
    work(first);
    for (auto& t : others) t.join();
    if (first.failed || anyFailed) *failed = true;
  }

  using Json = nlohmann::ordered_json;
  Json items = Json::array();
  for (const auto& s : sources) {
    Json j = Json::object();
    j["id"] = static_cast<std::uint64_t>(s.id);
    j["kind"] = s.window ? "window" : "display";
    j["title"] = s.title;
    j["app"] = s.app;
    j["width"] = static_cast<std::int64_t>(s.w);
    j["height"] = static_cast<std::int64_t>(s.h);
    j["thumb"] = s.thumb;
    items.push_back(std::move(j));
  }
  Json j = Json::object();
  j["ok"] = true;
  j["permissionDenied"] = false;
  j["error"] = "";
  j["sources"] = std::move(items);
  std::string line = j.dump(-1, ' ', false, Json::error_handler_t::strict);
  line.push_back('\n');
  return line;
}

std::size_t countThumbs(const std::string& line) {
  std::size_t n = 0;
  for (auto at = line.find("data:image/jpeg;base64,"); at != std::string::npos;
       at = line.find("data:image/jpeg;base64,", at + 1)) {
    ++n;
  }
  return n;
}

// Points this process's X clients at the scene; false (the benchmark
// skipped) when the scene could not be set up.
bool useScene(const Scene& scene, benchmark::State& state) {
  if (!scene.ok) {
    state.SkipWithError("xrandr --setmonitor failed");
    return false;
  }
  ::setenv("DISPLAY", scene.x.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  return true;
}

void list(benchmark::State& state) {
  Scene scene;
  if (!useScene(scene, state)) return;

  const int threads = static_cast<int>(state.range(0));
  std::string bareLine, veskLine;
  bool failed = false;
  auto bare = [&] { bareLine = bareList(scene.x.display(), threads, &failed); };
  auto vesk = [&] { veskLine = runListInProcess(); };
  paired(state, bare, vesk);

  state.counters["thumbnails"] = static_cast<double>(countThumbs(veskLine));
  if (failed) {
    state.SkipWithError("a bare capture failed");
  } else if (countThumbs(veskLine) != 2 + kWindows) {
    state.SkipWithError("the list line does not hold 18 thumbnails");
  } else if (veskLine != bareLine) {
    state.SkipWithError("the bare side's line differs from the tool's");
  }
}

void process(benchmark::State& state) {
  Scene scene;
  if (!useScene(scene, state)) return;
  std::string processLine, inProcessLine;
  int status = -1;
  auto inProcess = [&] { inProcessLine = runListInProcess(); };
  auto whole = [&] {
    Pipe out = Pipe::make();
    SpawnOptions command;
    command.argv = {VESK_CAPTURE_PATH, "list"};
    command.env = {"DISPLAY=" + scene.x.display()};
    command.stdoutFd = out.write;
    const auto started = Clock::now();
    const pid_t pid = spawn(command);
    closeFd(out.write);
    std::string line;
    char buf[65536];
    for (ssize_t n; (n = ::read(out.read, buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
    closeFd(out.read);
    status = waitFor(pid, started).status;
    processLine = std::move(line);
  };
  paired(state, inProcess, whole);
  state.counters["goal_ms"] = 100;
  if (status != 0) {
    state.SkipWithError("vesk-capture list did not exit with 0");
  } else if (countThumbs(processLine) != 2 + kWindows || processLine != inProcessLine) {
    state.SkipWithError("the process's line is not the in-process one");
  }
}

BENCHMARK(list)
    ->Name("list/2_monitors_16_windows")
    ->ArgName("bare_threads")
    ->Arg(4)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);
BENCHMARK(process)->Name("list/process_spawn_to_exit")->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::runPaired(argc, argv); }
