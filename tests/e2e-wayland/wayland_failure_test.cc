// vesk-capture with WAYLAND_DISPLAY set where no screen copies can be had and
// no X server either: the list line says so, stream fails with a capture
// error. Where the only X server is Xwayland, its displays (which would
// capture black) are left out with the reason, its X windows stay. And the
// unknown window of a sway session is not found.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "sway_desktop.h"
#include "wayland_support.h"
#include "x_client.h"

namespace vesk::e2e::wayland {
namespace {

using Json = nlohmann::ordered_json;

void expectFailedList(const Completed& r, const std::string& mentions) {
  ASSERT_TRUE(r.status) << "list did not end";
  EXPECT_TRUE(r.status->isExit(0)) << r.status->describe();
  EXPECT_EQ(r.err, "");
  const Json j = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j.at("ok"), false);
  EXPECT_EQ(j.at("permissionDenied"), false) << r.out;
  const std::string error = j.at("error");
  EXPECT_NE(error.find(mentions), std::string::npos) << error;
  EXPECT_NE(error.find("X"), std::string::npos) << "says nothing of X11: " << error;
  EXPECT_EQ(j.at("sources"), Json::array());
}

void expectCaptureError(const Completed& r, const std::string& mentions) {
  ASSERT_TRUE(r.status) << "stream did not end";
  EXPECT_TRUE(r.status->isExit(5)) << r.status->describe() << "; stderr: " << r.err;
  EXPECT_EQ(r.err.rfind("capture_error: ", 0), 0U) << r.err;
  EXPECT_NE(r.err.find(mentions), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(WaylandFailure, ACompositorWithoutScreenCopiesAndNoXServer) {
  BareCompositor bare;
  const Env env = bare.clientEnv();
  expectFailedList(runCapture({"list"}, env), "offers no screen copies");
  expectCaptureError(runCapture(streamCommand("display", 0, 1280, 720, 30, false), env), "offers no screen copies");
}

TEST(WaylandFailure, ANamedCompositorThatIsNotThereAndNoXServer) {
  TempDir dir;
  const Env env = Env::base().set("XDG_RUNTIME_DIR", dir.path().string()).set("WAYLAND_DISPLAY", "wayland-77");
  expectFailedList(runCapture({"list"}, env), "wayland-77");
  expectCaptureError(runCapture(streamCommand("window", 5, 1280, 720, 30, false), env), "wayland-77");
}

TEST(WaylandFailure, AnXwaylandScreenIsNeverCapturedBlackItsXWindowsStay) {
  WestonWithXwayland weston;
  const Env env = weston.clientEnv();
  // An X client of Xwayland: also what makes weston start it.
  auto x = XConnection::open(weston.xDisplay(), std::nullopt);
  for (int i = 0; !x && i < 50; ++i) {
    std::this_thread::sleep_for(Millis(100));
    x = XConnection::open(weston.xDisplay(), std::nullopt);
  }
  ASSERT_NE(x, nullptr) << "Xwayland at " << weston.xDisplay() << " does not accept clients";
  const xcb_window_t window = x->createTopLevel(0, 0, 400, 300, "an X window on Xwayland");
  x->sync();

  Json j;
  const bool listed = waitFor(Millis(5000), [&] {
    const auto r = runCapture({"list"}, env);
    j = Json::parse(r.out, nullptr, false);
    if (j.is_discarded() || j.at("ok") != true) return false;
    for (const auto& s : j.at("sources")) {
      if (s.at("kind") == "window" && s.at("id") == window) return true;
    }
    return false;
  });
  ASSERT_TRUE(listed) << j.dump();
  EXPECT_EQ(j.at("error"), "");
  for (const auto& s : j.at("sources")) EXPECT_EQ(s.at("kind"), "window") << "an Xwayland display is listed: " << s;

  // The reason names the Wayland path that was passed over and Xwayland.
  const auto display = runCapture(streamCommand("display", 0, 1280, 720, 30, false), env);
  expectCaptureError(display, "Xwayland");
  EXPECT_NE(display.err.find("vesk-weston"), std::string::npos) << display.err;
  expectCaptureError(runCapture(streamCommand("display", 0, 1280, 720, 30, true), env), "Xwayland");

  // The X window itself is Xwayland's own to draw, and streams.
  CaptureStream stream(streamCommand("window", window, 640, 360, 10, false), env);
  ASSERT_TRUE(announces(stream, "READY 480x360@10 audio=0"));
  EXPECT_TRUE(stream.waitForFrames(1, kFrameTimeout)) << stream.errText();
  stream.closeStdin();
  const auto st = stream.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
}

TEST(WaylandFailure, AnUnknownWindowIsNotFound) {
  Sway sway({.places = {{"vesk-red", 100, 80, 400, 300}}});
  const TreeWindow red = sway.openWindow("vesk-red", "red", 0xc04010);
  const auto r = runCapture(streamCommand("window", red.id + 1000, 1280, 720, 30, false), sway.clientEnv());
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->isExit(4)) << r.status->describe();
  EXPECT_EQ(r.err, "window_not_found\n");
}

}  // namespace
}  // namespace vesk::e2e::wayland
