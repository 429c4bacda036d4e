// The two ways a wlroots compositor hands out its screen, side by side on the
// same headless sway in one run: wlr-screencopy (the "bare" side of the
// pairs) against ext-image-copy-capture (the "vesk" side), for a display of
// 1280x720 whose terminal text never stops changing.
//   first_image: connect, bind the globals (and, for image copies, open a
//     session on the output and wait for its constraints), then copy one
//     image: what a stream's first frame waits for before its encode.
//   next_image: on a kept connection, the next copy of the changing screen
//     into a kept buffer, as a stream asks for it (with damage), and its
//     pixels drawn into a 1280x720 frame: a stream's own share of one frame,
//     before the encode both share.
// Wall time includes the compositor's wait for its next output frame; the
// CPU counters are this thread's. Needs a sway that offers both (1.11 or
// later) and foot; skips otherwise.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "platform/wayland/copied_image.h"
#include "platform/wayland/image_copy_capture.h"
#include "platform/wayland/screencopy_frame.h"
#include "platform/wayland_client/wayland_connection.h"
#include "sway_desktop.h"

namespace vesk::bench {
namespace {

namespace wl = platform::wayland;

constexpr int kW = 1280;
constexpr int kH = 720;
constexpr auto kTimeout = std::chrono::seconds(2);

struct Desktop {
  std::optional<e2e::wayland::Sway> sway;
  platform::wayland_client::CompositorAddress address;
  std::string skip;

  Desktop() {
    try {
      sway.emplace();
      sway->openWindow("bench", "bench", 0x204060, "while :; do date +%N; done");
      sway->command("[app_id=bench] fullscreen enable");
    } catch (const std::exception& e) {
      skip = e.what();
      return;
    }
    const auto env = sway->clientEnv();
    address.display = env.get("WAYLAND_DISPLAY").value_or("");
    address.runtimeDirectory = env.get("XDG_RUNTIME_DIR").value_or("");
    auto c = wl::Connection::open(address, kTimeout);
    if (!c || !(*c)->screencopy()) {
      skip = "no wlr-screencopy";
      return;
    }
    auto ext = wl::ImageCopyCapture::bind(**c, kTimeout);
    if (!ext || !*ext || !(*ext)->capturesOutputs()) skip = "no ext-image-copy-capture with output sources";
  }
};

bool waitFor(wl::Connection& c, const std::function<bool()>& done) {
  const auto deadline = wl::Clock::now() + kTimeout;
  while (!done()) {
    if (wl::Clock::now() >= deadline || c.dispatchOnce(deadline)) return false;
  }
  return true;
}

// One wlr copy into `buffer`; false on failure.
bool wlrCopy(wl::Connection& c, wl::ShmBuffer& buffer, bool withDamage) {
  auto frame = wl::ScreencopyFrame::request(c, *c.outputs().front(), false, std::nullopt, withDamage, buffer);
  const bool ok = waitFor(c, [&] {
    return frame->state() == wl::ScreencopyFrame::State::ready || frame->state() == wl::ScreencopyFrame::State::failed;
  });
  return ok && frame->state() == wl::ScreencopyFrame::State::ready;
}

// One image-copy frame of `session` into `buffer`; false on failure.
bool extCopy(wl::Connection& c, wl::CopySession& session, wl::ShmBuffer& buffer) {
  if (!waitFor(c, [&] { return session.constraints().known(); })) return false;
  if (session.capture(buffer)) return false;
  const bool ok = waitFor(c, [&] {
    return session.frameState() == wl::CopySession::FrameState::ready ||
           session.frameState() == wl::CopySession::FrameState::failed;
  });
  return ok && session.frameState() == wl::CopySession::FrameState::ready;
}

void firstImage(benchmark::State& state) {
  Desktop d;
  if (!d.skip.empty()) return state.SkipWithError(d.skip.c_str());
  bool failed = false;
  paired(
      state,
      [&] {
        auto c = wl::Connection::open(d.address, kTimeout);
        wl::ShmBuffer buffer;
        failed |= !c || !wlrCopy(**c, buffer, false);
      },
      [&] {
        auto c = wl::Connection::open(d.address, kTimeout);
        if (!c) {
          failed = true;
          return;
        }
        auto ext = wl::ImageCopyCapture::bind(**c, kTimeout);
        if (!ext || !*ext) {
          failed = true;
          return;
        }
        auto session = wl::CopySession::open(**ext, (*ext)->sourceFor(*(*c)->outputs().front()), false);
        wl::ShmBuffer buffer;
        failed |= !extCopy(**c, *session, buffer);
      });
  if (failed) state.SkipWithError("a copy failed");
  state.counters["no_goal"] = 1;
}

void nextImage(benchmark::State& state) {
  Desktop d;
  if (!d.skip.empty()) return state.SkipWithError(d.skip.c_str());
  auto wlrConnection = wl::Connection::open(d.address, kTimeout);
  auto extConnection = wl::Connection::open(d.address, kTimeout);
  if (!wlrConnection || !extConnection) return state.SkipWithError("cannot connect");
  auto ext = wl::ImageCopyCapture::bind(**extConnection, kTimeout);
  if (!ext || !*ext) return state.SkipWithError("no image copies");
  auto session = wl::CopySession::open(**ext, (*ext)->sourceFor(*(*extConnection)->outputs().front()), false);
  wl::ShmBuffer wlrBuffer;
  wl::ShmBuffer extBuffer;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kW) * kH * 4);
  bool failed = !wlrCopy(**wlrConnection, wlrBuffer, false) || !extCopy(**extConnection, *session, extBuffer);
  paired(
      state,
      [&] {
        auto f = wl::ScreencopyFrame::request(**wlrConnection, *(*wlrConnection)->outputs().front(), false,
                                              std::nullopt, true, wlrBuffer);
        failed |= !waitFor(**wlrConnection, [&] {
          return f->state() == wl::ScreencopyFrame::State::ready || f->state() == wl::ScreencopyFrame::State::failed;
        });
        failed |= f->state() != wl::ScreencopyFrame::State::ready ||
                  !wl::drawInto(f->image(), frame.data(), static_cast<std::size_t>(kW) * 4, kW, kH);
      },
      [&] {
        failed |= !extCopy(**extConnection, *session, extBuffer) ||
                  !wl::drawInto(session->image(), frame.data(), static_cast<std::size_t>(kW) * 4, kW, kH);
        session->releaseFrame();
      });
  if (failed) state.SkipWithError("a copy failed");
  state.counters["no_goal"] = 1;
}

BENCHMARK(firstImage)->Name("wayland_first_image_wlr_vs_ext")->Iterations(40)->UseRealTime();
BENCHMARK(nextImage)->Name("wayland_next_image_wlr_vs_ext")->Iterations(200)->UseRealTime();

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::runPaired(argc, argv); }
