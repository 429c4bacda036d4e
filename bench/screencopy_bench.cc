// What a frame of a 3840x2160 wlroots output costs in time when it is copied
// in bands through one small buffer instead of whole into a buffer of the
// whole output: the reference is one screen copy of the whole output, the
// other side copies the same output as N full-width bands one after another
// (capture_output_region), each into the same band-sized buffer, as a banded
// capture with bounded memory would have to. Wall time: the compositor does
// the copying, at its own pace.
//
// Needs sway and foot (a headless sway as user 65534, as the Wayland tests
// run it); skips otherwise.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bench_ratio.h"
#include "platform/wayland/screencopy_frame.h"
#include "platform/wayland_client/wayland_connection.h"
#include "sway_desktop.h"

namespace vesk::bench {
namespace {

namespace wl = platform::wayland;
namespace wlc = platform::wayland_client;

constexpr int kW = 3840;
constexpr int kH = 2160;

// One copy of `region` (whole output when none) into `buffer`; false when
// the compositor failed it or did not answer within a second.
bool copyOnce(wlc::Connection& c, wlc::Output& output, const std::optional<wl::Box>& region, wlc::ShmBuffer& buffer) {
  auto frame = wl::ScreencopyFrame::request(c, output, false, region, false, buffer);
  if (!frame) return false;
  const auto deadline = wlc::Clock::now() + std::chrono::seconds(1);
  while (frame->state() != wl::ScreencopyFrame::State::ready && frame->state() != wl::ScreencopyFrame::State::failed &&
         wlc::Clock::now() < deadline) {
    if (c.dispatchOnce(deadline)) return false;
  }
  return frame->state() == wl::ScreencopyFrame::State::ready;
}

void bands(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::optional<e2e::wayland::Sway> sway;
  try {
    sway.emplace();
    sway->command("output HEADLESS-1 resolution " + std::to_string(kW) + "x" + std::to_string(kH));
    // A full-screen terminal whose text never stops changing: every copy
    // finds new content, as a busy desktop gives.
    sway->openWindow("bench", "bench", 0x204060, "while :; do date +%N; done");
    sway->command("[app_id=bench] fullscreen enable");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto env = sway->clientEnv();
  wlc::CompositorAddress address;
  address.display = env.get("WAYLAND_DISPLAY").value_or("");
  address.runtimeDirectory = env.get("XDG_RUNTIME_DIR").value_or("");
  auto connection = wlc::Connection::open(address, std::chrono::seconds(5));
  if (!connection || !(*connection)->screencopy() || (*connection)->outputs().empty()) {
    state.SkipWithError("no screencopy output");
    return;
  }
  wlc::Connection& c = **connection;
  wlc::Output& output = *c.outputs().front();
  if (output.modeWidth != kW || output.modeHeight != kH) {
    state.SkipWithError("the output did not take the 4K mode");
    return;
  }

  wlc::ShmBuffer whole;
  wlc::ShmBuffer band;
  bool failed = false;
  const int rows = (kH + count - 1) / count;
  paired(
      state, [&] { failed |= !copyOnce(c, output, std::nullopt, whole); },
      [&] {
        for (int y = 0; y < kH; y += rows) {
          failed |= !copyOnce(c, output, wl::Box{0, y, kW, std::min(rows, kH - y)}, band);
        }
      });
  if (failed) state.SkipWithError("a copy failed");
  state.counters["whole_MB"] = static_cast<double>(whole.stride()) * whole.height() / 1e6;
  state.counters["band_MB"] = static_cast<double>(band.stride()) * band.height() / 1e6;
  state.counters["no_goal"] = 1;
}

BENCHMARK(bands)->Name("screencopy_4k_in_bands")->Arg(2)->Arg(4)->Arg(8)->Iterations(60)->UseRealTime();

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::runPaired(argc, argv); }
