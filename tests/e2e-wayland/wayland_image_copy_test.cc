// Windows and displays through image-copy-capture, on a sway that offers it
// (1.11 and later; skipped on older ones): a covered window streams and shows
// its own pixels, windows are listed without sway's IPC, a closed window
// ends its stream, and a still screen costs the tool next to nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sway_desktop.h"
#include "wayland_support.h"

namespace vesk::e2e::wayland {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint32_t kRed = 0xc04010;
constexpr std::uint32_t kBlue = 0x3050c0;

Json listOn(const Env& env) {
  const auto r = runCapture({"list"}, env);
  EXPECT_TRUE(r.status && r.status->isExit(0)) << (r.status ? r.status->describe() : "timed out");
  const Json j = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j;
}

// The listed window of that app, or null.
const Json* listedWindow(const Json& list, const std::string& app) {
  for (const Json& s : list.at("sources")) {
    if (s.at("kind") == "window" && s.at("app") == app) return &s;
  }
  return nullptr;
}

Image thumbnailOf(const Json& source) {
  const std::string prefix = "data:image/jpeg;base64,";
  const std::string thumb = source.at("thumb");
  EXPECT_EQ(thumb.rfind(prefix, 0), 0U);
  const auto bytes = decodeBase64(std::string_view(thumb).substr(std::min(thumb.size(), prefix.size())));
  auto img = bytes ? decodeJpeg(*bytes) : std::nullopt;
  EXPECT_TRUE(img) << "the thumbnail does not decode";
  return img.value_or(Image{});
}

// Points spread over the image, corners kept a little inside.
std::vector<std::pair<int, int>> spread(const Image& img) {
  const int w = img.size.width;
  const int h = img.size.height;
  return {{w / 2, h / 2}, {w / 10, h / 10}, {w - w / 10, h / 10}, {w / 10, h - h / 10}, {w - w / 10, h - h / 10}};
}

void expectAll(const Image& img, std::uint32_t rgb, const char* what) {
  for (const auto& [x, y] : spread(img)) {
    const Rgb c = img.at(x, y);
    EXPECT_TRUE(near(c, rgb, 40)) << what << " at " << x << "," << y << ": " << describe(c);
  }
}

// The CPU time the process has used (user and system), from /proc.
Millis cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));  // the command name may hold spaces
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return Millis((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

// Red below, blue over most of it: on the screen the red window shows only
// its left and top edges.
struct CoveredDesktop {
  Sway sway{{.places = {{"vesk-red", 100, 80, 400, 300}, {"vesk-blue", 140, 120, 420, 320}}}};
  CoveredDesktop() {
    sway.openWindow("vesk-red", "red", kRed);
    sway.openWindow("vesk-blue", "blue", kBlue);  // opened last: on top
  }
};

TEST(WaylandImageCopy, ACoveredWindowIsListedAndShownAsItself) {
  CoveredDesktop d;
  VESK_SKIP_WITHOUT_IMAGE_COPY(d.sway.clientEnv());
  // Its own copies are its size; what covers it is not in its thumbnail.
  for (const bool withIpc : {true, false}) {
    SCOPED_TRACE(withIpc ? "with sway's IPC" : "without sway's IPC");
    const Env env = withIpc ? d.sway.clientEnv() : d.sway.clientEnv().unset("SWAYSOCK");
    const Json j = listOn(env);
    ASSERT_EQ(j.at("ok"), true) << j.dump();
    const Json* red = listedWindow(j, "vesk-red");
    ASSERT_NE(red, nullptr) << j.dump();
    EXPECT_EQ(red->at("title"), "red");
    EXPECT_NEAR(red->at("width").get<int>(), 400, 8);
    EXPECT_NEAR(red->at("height").get<int>(), 300, 8);
    expectAll(thumbnailOf(*red), kRed, "the red window's thumbnail");
    const Json* blue = listedWindow(j, "vesk-blue");
    ASSERT_NE(blue, nullptr) << j.dump();
    expectAll(thumbnailOf(*blue), kBlue, "the blue window's thumbnail");
    EXPECT_NE(red->at("id"), blue->at("id"));
    // The same window has the same id in the next listing.
    const Json again = listOn(env);
    const Json* redAgain = listedWindow(again, "vesk-red");
    ASSERT_NE(redAgain, nullptr);
    EXPECT_EQ(redAgain->at("id"), red->at("id"));
  }
}

TEST(WaylandImageCopy, ACoveredWindowStreamsItsOwnPixelsAndItsCloseEndsTheStream) {
  CoveredDesktop d;
  VESK_SKIP_WITHOUT_IMAGE_COPY(d.sway.clientEnv());
  const Json j = listOn(d.sway.clientEnv());
  const Json* red = listedWindow(j, "vesk-red");
  ASSERT_NE(red, nullptr) << j.dump();
  const auto id = red->at("id").get<std::uint64_t>();
  const int w = red->at("width");
  const int h = red->at("height");
  const std::string ready = expectedReady(w, h, 1280, 720, 30, false);
  CaptureStream s(streamCommand("window", id, 1280, 720, 30, false), d.sway.clientEnv());
  ASSERT_TRUE(announces(s, ready)) << s.errText();
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout)) << s.errText();
  const auto sof = jpegFrameSize(s.frames().back()->payload);
  ASSERT_TRUE(sof);
  expectAll(decodedFrame(*s.frames().back(), *sof), kRed, "the covered window's frame");

  // Resized (new buffer constraints for the session): the frames keep
  // showing the window alone, at the announced size.
  const std::size_t before = s.frameCount();
  d.sway.command("[app_id=\"vesk-red\"] resize set 300 200");
  ASSERT_TRUE(s.waitForFrames(before + 1, Millis(3000))) << "no frame after the resize";
  s.pumpFor(Millis(500));
  expectAll(decodedFrame(*s.frames().back(), *sof), kRed, "after the resize");

  d.sway.closeWindow("vesk-red");
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st) << "still running after its window closed";
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2U) << s.errText();
  EXPECT_EQ(lines[1], "vesk-capture stopped: window " + std::to_string(id) + " was closed");
}

TEST(WaylandImageCopy, AStillScreenCostsNoCopies) {
  CoveredDesktop d;
  VESK_SKIP_WITHOUT_IMAGE_COPY(d.sway.clientEnv());
  const Json j = listOn(d.sway.clientEnv());
  const Json* red = listedWindow(j, "vesk-red");
  ASSERT_NE(red, nullptr) << j.dump();
  // A display and a window, each at 60 frames a second and full size: a
  // copy per frame time would cost far more than the bound below.
  struct Case {
    const char* kind;
    std::uint64_t id;
    const char* change;  // a sway command that changes what the stream shows
    const char* undo;
  };
  for (const Case& c : {Case{"display", fnv1a("HEADLESS-1"), "[app_id=\"vesk-blue\"] move position 700 300",
                             "[app_id=\"vesk-blue\"] move position 140 120"},
                        Case{"window", red->at("id"), "[app_id=\"vesk-red\"] resize set 300 200",
                             "[app_id=\"vesk-red\"] resize set 400 300"}}) {
    SCOPED_TRACE(c.kind);
    CaptureStream s(streamCommand(c.kind, c.id, 1280, 720, 60, false), d.sway.clientEnv());
    ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout)) << s.errText();
    s.pumpFor(Millis(500));  // settled
    const std::size_t frames = s.frameCount();
    const Millis before = cpuTime(s.pid());
    s.pumpFor(Millis(2000));
    const Millis used = cpuTime(s.pid()) - before;
    EXPECT_EQ(s.frameCount(), frames) << "frames of a still screen";
    EXPECT_LE(used.count(), 100) << "CPU time over two still seconds";
    reportFigure(std::string("CPU over two still seconds, ") + c.kind, used);
    // And a change still comes through.
    d.sway.command(c.change);
    EXPECT_TRUE(s.waitForFrames(frames + 1, Millis(3000))) << "no frame after a change";
    d.sway.command(c.undo);
    s.closeStdin();
    ASSERT_TRUE(s.waitExit(Millis(3000)));
  }
}

}  // namespace
}  // namespace vesk::e2e::wayland
