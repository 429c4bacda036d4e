// `vesk-capture list` with 2 monitors and 16 windows on a private Xvfb
// 2560x1440, thumbnails included, as a whole process (wall time from spawn to
// exit), against the bare library calls that make the same line's
// thumbnails, one after another in this process: for every source a GetImage
// of its area, ARGBScale to the thumbnail size, tjCompress2 and Base64.
// The bare side starts no process and lists nothing, so it is the floor.

#include <libyuv.h>
#include <turbojpeg.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_support.h"
#include "cli/fit_even_size.h"
#include "list/base64.h"

namespace vesk::bench {
namespace {

constexpr int kW = 2560;
constexpr int kH = 1440;

struct Source {
  xcb_drawable_t drawable;
  int x, y, w, h;
  int quality;
};

void list(benchmark::State& state) {
  Xvfb x(kW, kH, {});
  Animator screen(x.display(), 0, 0, kW, kH, "vesk bench screen");
  const std::string xr = "DISPLAY=" + x.display() + " xrandr";
  if (std::system((xr + " --setmonitor left 1280/338x1440/381+0+0 screen && " + xr +
                   " --setmonitor right 1280/338x1440/381+1280+0 none")
                      .c_str()) != 0) {
    state.SkipWithError("xrandr --setmonitor failed");
    return;
  }
  std::vector<std::unique_ptr<Animator>> windows;
  for (int i = 0; i < 16; ++i) {
    windows.push_back(std::make_unique<Animator>(x.display(), 40 + (i % 4) * 600, 40 + (i / 4) * 340, 560, 320,
                                                 "vesk bench window " + std::to_string(i + 1), false));
  }

  std::vector<Source> sources{{0, 0, 0, 1280, 1440, 62}, {0, 1280, 0, 1280, 1440, 62}};
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  for (auto& s : sources) s.drawable = root;
  for (const auto& w : windows) sources.push_back({w->window(), 0, 0, 560, 320, 58});
  tjhandle tj = tjInitCompress();

  std::size_t bareBytes = 0;
  bool failed = false;
  auto bare = [&] {
    bareBytes = 0;
    for (const auto& s : sources) {
      auto* img =
          xcb_get_image_reply(c,
                              xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s.drawable, static_cast<std::int16_t>(s.x),
                                            static_cast<std::int16_t>(s.y), static_cast<std::uint16_t>(s.w),
                                            static_cast<std::uint16_t>(s.h), ~0U),
                              nullptr);
      if (img == nullptr) {
        failed = true;
        continue;
      }
      const cli::EvenSize t = cli::fitEvenSize(s.w, s.h, 320, 180);
      const int tw = static_cast<int>(t.width);
      const int th = static_cast<int>(t.height);
      std::vector<std::uint8_t> thumb(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 4);
      libyuv::ARGBScale(xcb_get_image_data(img), s.w * 4, s.w, s.h, thumb.data(), tw * 4, tw, th, libyuv::kFilterBox);
      std::free(img);
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      failed |= tjCompress2(tj, thumb.data(), tw, tw * 4, th, TJPF_BGRX, &jpeg, &size, TJSAMP_420, s.quality,
                            TJFLAG_FASTDCT) != 0;
      const std::string text = "data:image/jpeg;base64," + list::base64Encode({jpeg, size});
      bareBytes += text.size();
      tjFree(jpeg);
    }
  };

  std::size_t thumbs = 0;
  auto vesk = [&] {
    Pipe out = Pipe::make();
    SpawnOptions command;
    command.argv = {VESK_CAPTURE_PATH, "list"};
    command.env = {"DISPLAY=" + x.display()};
    command.stdoutFd = out.write;
    const pid_t pid = spawn(command);
    closeFd(out.write);
    std::string line;
    char buf[65536];
    for (ssize_t n; (n = ::read(out.read, buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
    closeFd(out.read);
    waitFor(pid, Clock::now());
    thumbs = 0;
    for (auto at = line.find("data:image/jpeg;base64,"); at != std::string::npos;
         at = line.find("data:image/jpeg;base64,", at + 1)) {
      ++thumbs;
    }
  };

  paired(state, bare, vesk);
  state.counters["thumbnails"] = static_cast<double>(thumbs);
  if (failed) state.SkipWithError("a bare capture failed");
  if (thumbs != 18) state.SkipWithError("the list line does not hold 18 thumbnails");
  tjDestroy(tj);
  xcb_disconnect(c);
}

BENCHMARK(list)->Name("list/2_monitors_16_windows")->Unit(benchmark::kMicrosecond)->Iterations(30);

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::runPaired(argc, argv); }
