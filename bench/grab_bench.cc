// One MIT-SHM grab of a 2560x1440 screen on a private Xvfb: the engine's
// Grabber (which also clears the damage it tracks, in the same round trip)
// against a bare xcb_shm_get_image into a segment of the benchmark's own.
// Mostly wall time: the X server does the copying.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <memory>

#include "bench_ratio.h"
#include "bench_support.h"
#include "platform/x11/capture_grabber.h"
#include "platform/x11/content_enumeration.h"

namespace vesk::bench {
namespace {

constexpr int kW = 2560;
constexpr int kH = 1440;

void grab(benchmark::State& state) {
  Xvfb x(kW, kH, {});
  Animator picture(x.display(), 0, 0, kW, kH, "vesk bench screen");

  auto connection = platform::x11::Connection::open({x.display(), {}});
  if (!connection) {
    state.SkipWithError("cannot connect");
    return;
  }
  const auto displays = platform::x11::enumerateDisplays(*connection);
  if (!displays || displays->empty()) {
    state.SkipWithError("no display");
    return;
  }
  platform::x11::X11ContentFilter filter;
  filter.display = *displays->front();
  auto grabber = platform::x11::Grabber::open(*connection, filter, platform::x11::GrabberOptions{});
  if (!grabber || !(*grabber)->usesShm()) {
    state.SkipWithError("no SHM grabber");
    return;
  }

  // The bare side: a connection and a segment of its own.
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const std::size_t bytes = static_cast<std::size_t>(kW) * kH * 4;
  const int shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  void* mem = shmat(shmId, nullptr, 0);
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  std::free(xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(shmId), 0)));
  shmctl(shmId, IPC_RMID, nullptr);

  bool failed = false;
  auto bare = [&] {
    xcb_generic_error_t* e = nullptr;
    auto* reply = xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, root, 0, 0, kW, kH, ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), &e);
    failed |= reply == nullptr;
    std::free(reply);
    std::free(e);
    benchmark::DoNotOptimize(mem);
  };
  auto vesk = [&] {
    auto view = (*grabber)->grab();
    failed |= !view;
    benchmark::DoNotOptimize(view);
  };
  paired(state, bare, vesk);
  if (failed) state.SkipWithError("a grab failed");

  xcb_shm_detach(c, seg);
  xcb_disconnect(c);
  shmdt(mem);
  grabber->reset();
}

BENCHMARK(grab)->Name("grab/2560x1440")->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::runPaired(argc, argv); }
