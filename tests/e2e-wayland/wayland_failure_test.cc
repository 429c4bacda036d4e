// vesk-capture with WAYLAND_DISPLAY set where no screen copies can be had and
// no X server either: the list line says so, stream fails with a capture
// error. And the unknown window of a sway session is not found.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sway_desktop.h"
#include "wayland_support.h"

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
