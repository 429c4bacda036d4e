// Faults in the captured source while it streams: the window unmapped and
// mapped again, resized, destroyed; the screen resized through RandR; a
// RandR monitor removed. Frames keep the configured size throughout; only a
// source that is gone for good ends the stream.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "media.h"
#include "services.h"

namespace vesk::e2e {
namespace {

using Json = nlohmann::ordered_json;

constexpr Millis kFirstFrameTimeout(5000);
constexpr Millis kEndBound(1000);
const std::string kStopPrefix = "vesk-capture stopped: ";

void expectFramesOfSize(const CaptureStream& s, Size size, std::size_t from = 0) {
  const auto frames = s.frames();
  for (std::size_t i = from; i < frames.size(); ++i) {
    const auto problem = frameProblem(*frames[i], size);
    EXPECT_FALSE(problem) << "frame " << i << ": " << *problem;
  }
}

Rgb pixelOf(const Packet& p, int x, int y) {
  const auto img = decodeJpeg(p.payload);
  if (!img) throw std::runtime_error("frame does not decode");
  return img->at(x, y);
}

std::string hex(Rgb c) {
  char b[16];
  std::snprintf(b, sizeof b, "%02x%02x%02x", c.r, c.g, c.b);
  return b;
}

// A frame shows one colour all over: its corners (inset a little, away
// from the JPEG's block edges) and its centre.
::testing::AssertionResult showsOnly(const Packet& p, Size size, std::uint32_t rgb) {
  const auto img = decodeJpeg(p.payload);
  if (!img) return ::testing::AssertionFailure() << "frame does not decode";
  const int dx = size.width / 10;
  const int dy = size.height / 10;
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{size.width / 2, size.height / 2},
                                                             {dx, dy},
                                                             {size.width - dx, dy},
                                                             {dx, size.height - dy},
                                                             {size.width - dx, size.height - dy}}) {
    const Rgb c = img->at(x, y);
    if (!near(c, rgb, 30)) return ::testing::AssertionFailure() << "at " << x << "," << y << ": " << hex(c);
  }
  return ::testing::AssertionSuccess();
}

// Runs an X client program against the desktop's server; true when it ends
// with status 0.
::testing::AssertionResult runX(const Desktop& d, const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.argv = argv;
  o.env = d.xvfb().clientEnv();
  const auto r = runToEnd(o, Millis(10000));
  if (!r.status || !r.status->isExit(0)) {
    return ::testing::AssertionFailure() << argv[0] << " " << argv[1] << ": "
                                         << (r.status ? r.status->describe() : "timed out") << " " << r.err;
  }
  return ::testing::AssertionSuccess();
}

void expectEndsOnInputEofWithoutStopLine(CaptureStream& s) {
  EXPECT_FALSE(s.exitStatus()) << "the stream ended: " << s.errText();
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
  EXPECT_EQ(s.pendingBytes(), 0U);
}

TEST(WindowFault, UnmappedItSendsNoFramesAndMappedAgainItSendsThemAgain) {
  Desktop d;
  TestWindow& w = d.addWindow({.rgb = 0x2080d0, .animate = true});
  CaptureStream s(streamCommand("window", w.id(), 1280, 720, 30, false), d.env());
  ASSERT_TRUE(announces(s, "READY 1152x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(3, kFirstFrameTimeout)) << s.frameCount() << " frames";

  d.x11().unmapWindow(w.id());
  ASSERT_TRUE(waitUntil(Millis(3000), [&] { return d.x11().viewable(w.id()) == false; }));
  // A frame grabbed just before the unmap may still be on its way.
  s.pumpFor(Millis(500));
  const std::size_t whileUnmapped = s.frameCount();
  s.pumpFor(Millis(1500));
  EXPECT_EQ(s.frameCount(), whileUnmapped) << "frames of an unmapped window";
  ASSERT_FALSE(s.exitStatus()) << "an unmapped window ended the stream: " << s.errText();

  const auto mappedAt = Clock::now();
  d.x11().mapWindow(w.id());
  ASSERT_TRUE(waitUntil(Millis(3000), [&] { return d.x11().viewable(w.id()) == true; }));
  ASSERT_TRUE(s.waitForFrames(whileUnmapped + 3, Millis(4000))) << "no frames after the window came back";
  reportFigure("window mapped again, first frames after",
               std::chrono::duration_cast<Millis>(s.frames()[whileUnmapped]->arrived - mappedAt));
  expectFramesOfSize(s, {1152, 720});
  const Rgb c = pixelOf(*s.frames().back(), 1152 * 3 / 4, 360);
  const Rgb c2 = pixelOf(*s.frames().back(), 1152 / 4, 360);
  // The moving bar covers at most one of the two points.
  EXPECT_TRUE(near(c, 0x2080d0, 30) || near(c2, 0x2080d0, 30)) << hex(c) << " " << hex(c2);
  expectEndsOnInputEofWithoutStopLine(s);
}

TEST(WindowFault, ResizedItsFramesKeepTheConfiguredSize) {
  Desktop d;
  TestWindow& w = d.addWindow({.rgb = 0x30a050, .width = 640, .height = 400});
  CaptureStream s(streamCommand("window", w.id(), 1280, 720, 30, false), d.env());
  ASSERT_TRUE(announces(s, "READY 1152x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFirstFrameTimeout));
  EXPECT_TRUE(showsOnly(*s.frames().back(), {1152, 720}, 0x30a050));
  const std::size_t segments = shmSegmentsCreatedBy(s.pid()).size();

  // Smaller and of another shape, then larger than at the start (a larger
  // shared-memory segment).
  std::uint32_t rgb = 0x30a050;
  for (const Size next : {Size{400, 300}, Size{1000, 560}}) {
    // Plain names (not a structured binding), which lambdas can capture with clang 14.
    const int width = next.width;
    const int height = next.height;
    d.x11().resizeWindow(w.id(), width, height);
    ASSERT_TRUE(waitUntil(Millis(3000),
                          [&] {
                            const auto g = d.x11().geometry(w.id());
                            return g && g->width == width && g->height == height;
                          }))
        << "the window did not become " << width << "x" << height;
    rgb ^= 0xa0a0a0;
    w.setColor(rgb);
    const std::size_t before = s.frameCount();
    ASSERT_TRUE(s.pumpUntil(
        [&] { return s.frameCount() > before && near(pixelOf(*s.frames().back(), 576, 360), rgb, 30); }, Millis(4000)))
        << "no frame of the repainted " << width << "x" << height << " window";
    s.pumpFor(Millis(300));
    EXPECT_TRUE(showsOnly(*s.frames().back(), {1152, 720}, rgb)) << width << "x" << height;
    EXPECT_LE(shmSegmentsCreatedBy(s.pid()).size(), segments) << "a shared-memory segment left over from a resize";
  }
  expectFramesOfSize(s, {1152, 720});
  expectEndsOnInputEofWithoutStopLine(s);
}

TEST(WindowFault, DestroyedItStopsTheStreamWithinASecond) {
  Desktop d;
  TestWindow& w = d.addWindow({.animate = true});
  const ProcessTag tag = ProcessTag::make();
  CaptureStream s(streamCommand("window", w.id(), 1280, 720, 30, false), taggedEnv(d, tag));
  ASSERT_TRUE(announces(s, "READY 1152x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(3, kFirstFrameTimeout));

  const auto destroyedAt = Clock::now();
  d.x11().destroyWindow(w.id());
  const auto st = s.waitExit(Millis(5000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - destroyedAt);
  reportFigure("window destroyed, stream ended after", took);
  ASSERT_TRUE(st) << "still running after its window went: " << s.errText();
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_LT(took.count(), kEndBound.count());
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2U) << s.errText();
  EXPECT_EQ(lines[1], kStopPrefix + "window " + std::to_string(w.id()) + " was closed");
  EXPECT_EQ(s.pendingBytes(), 0U);
  expectFramesOfSize(s, {1152, 720});
  const auto left = waitForNothingLeft(s.pid(), tag, Millis(3000));
  EXPECT_TRUE(left.none()) << left.describe();
}

// The screen changes size under a display stream. The stream carries on at
// the size it announced: the new screen is scaled into frames of that size,
// as a host that sized its view from the READY line expects; it does not
// stop, and it does not switch to frames of another size unannounced.
TEST(DisplayFault, ScreenResizedThroughRandrKeepsTheConfiguredFrameSize) {
  Desktop d({.windowManager = false});
  // Without a window manager windows stay where they are put: this one fills
  // the lower right quarter of an 800x600 screen.
  d.addWindow({.rgb = 0xd02020, .width = 400, .height = 300, .x = 400, .y = 300});
  d.addWindow({.rgb = 0x2040d0, .width = 200, .height = 100, .x = 0, .y = 0, .animate = true});
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, false), d.env());
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(2, kFirstFrameTimeout));
  // At 1280x720 the point (1000, 600) is right of the red window.
  ASSERT_FALSE(near(pixelOf(*s.frames().back(), 1000, 600), 0xd02020, 30));
  ASSERT_TRUE(near(pixelOf(*s.frames().back(), 600, 450), 0xd02020, 30));

  ASSERT_TRUE(runX(d, {"xrandr", "--newmode", "m800", "0", "800", "0", "0", "0", "600", "0", "0", "0"}));
  ASSERT_TRUE(runX(d, {"xrandr", "--addmode", "screen", "m800"}));
  const auto changedAt = Clock::now();
  ASSERT_TRUE(runX(d, {"xrandr", "--output", "screen", "--mode", "m800"}));
  ASSERT_TRUE(waitUntil(Millis(3000), [&] {
    const auto g = d.x11().geometry(d.x11().root());
    return g && g->width == 800 && g->height == 600;
  }));
  // 800x600 scaled to 1280x720: the red window now covers (640..1280, 360..720).
  std::size_t seen = s.frameCount();
  const bool scaled = s.pumpUntil(
      [&] {
        if (s.frameCount() == seen) return false;
        seen = s.frameCount();
        return near(pixelOf(*s.frames().back(), 1000, 600), 0xd02020, 30);
      },
      Millis(4000));
  ASSERT_TRUE(scaled) << "no frame of the 800x600 screen; " << s.errText();
  reportFigure("screen resized to 800x600, first frame of it after",
               std::chrono::duration_cast<Millis>(s.frames().back()->arrived - changedAt));
  EXPECT_TRUE(near(pixelOf(*s.frames().back(), 700, 400), 0xd02020, 30));

  ASSERT_TRUE(runX(d, {"xrandr", "--output", "screen", "--mode", "1280x720"}));
  seen = s.frameCount();
  ASSERT_TRUE(s.pumpUntil(
      [&] {
        if (s.frameCount() == seen) return false;
        seen = s.frameCount();
        return !near(pixelOf(*s.frames().back(), 1000, 600), 0xd02020, 30);
      },
      Millis(4000)))
      << "no frame of the screen back at 1280x720";
  expectFramesOfSize(s, {1280, 720});
  expectEndsOnInputEofWithoutStopLine(s);
}

TEST(DisplayFault, MonitorRemovedStopsTheStreamWithinASecond) {
  Desktop d({.windowManager = false});
  d.addWindow({.animate = true});
  ASSERT_TRUE(runX(d, {"xrandr", "--setmonitor", "vesk-left", "640/169x720/190+0+0", "none"}));
  const auto list = runCapture({"list"}, d.env());
  ASSERT_TRUE(list.status && list.status->isExit(0));
  const Json j = Json::parse(list.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << list.out;
  std::optional<std::uint64_t> id;
  for (const auto& source : j.at("sources")) {
    if (source.at("kind") == "display" && source.at("width") == 640) id = source.at("id").get<std::uint64_t>();
  }
  ASSERT_TRUE(id) << "the monitor is not listed: " << list.out.substr(0, 300);

  const ProcessTag tag = ProcessTag::make();
  CaptureStream s(streamCommand("display", *id, 1280, 720, 30, false), taggedEnv(d, tag));
  ASSERT_TRUE(announces(s, "READY 640x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(2, kFirstFrameTimeout));
  const auto removedAt = Clock::now();
  ASSERT_TRUE(runX(d, {"xrandr", "--delmonitor", "vesk-left"}));
  const auto st = s.waitExit(Millis(5000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - removedAt);
  reportFigure("monitor removed, stream ended after", took);
  ASSERT_TRUE(st) << "still running after its monitor went: " << s.errText();
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_LT(took.count(), kEndBound.count());
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2U) << s.errText();
  EXPECT_EQ(lines[1], kStopPrefix + "display vesk-left is no longer available");
  EXPECT_EQ(s.pendingBytes(), 0U);
  expectFramesOfSize(s, {640, 720});
  const auto left = waitForNothingLeft(s.pid(), tag, Millis(3000));
  EXPECT_TRUE(left.none()) << left.describe();
}

// The display ids `list` gives, with their widths.
std::map<std::uint64_t, int> listedDisplays(const Desktop& d, std::string* thumbOf = nullptr,
                                            std::optional<std::uint64_t> thumbId = std::nullopt) {
  std::map<std::uint64_t, int> ids;
  const auto list = runCapture({"list"}, d.env());
  const Json j = Json::parse(list.out, nullptr, false);
  if (j.is_discarded() || !j.contains("sources")) return ids;
  for (const auto& source : j.at("sources")) {
    if (source.at("kind") != "display") continue;
    const auto id = source.at("id").get<std::uint64_t>();
    ids[id] = source.at("width").get<int>();
    if (thumbOf != nullptr && thumbId == id) *thumbOf = source.at("thumb").get<std::string>();
  }
  return ids;
}

// A RandR monitor whose rectangle reaches past the screen (xrandr
// --setmonitor allows any): its part on the screen is captured at the
// monitor's own scale, in its place, and the rest of the frame is black; a
// monitor wholly off the screen is not offered at all.
TEST(DisplayFault, MonitorReachingPastTheScreenShowsItsPartOnTheScreenAtItsScale) {
  Desktop d({.windowManager = false});
  d.addWindow({.rgb = 0x2040d0, .width = 640, .height = 720, .x = 0, .y = 0});
  d.addWindow({.rgb = 0xd02020, .width = 640, .height = 720, .x = 640, .y = 0, .animate = false});
  const auto before = listedDisplays(d);
  ASSERT_EQ(before.size(), 1U);
  // x 640..1920 of a 1280-wide screen: the left half is on it.
  ASSERT_TRUE(runX(d, {"xrandr", "--setmonitor", "vesk-past", "1280/338x720/190+640+0", "none"}));
  ASSERT_TRUE(runX(d, {"xrandr", "--setmonitor", "vesk-off", "400/100x300/80+2000+0", "none"}));
  auto after = listedDisplays(d);
  ASSERT_EQ(after.size(), 2U) << "the monitor wholly off the screen is listed";
  std::optional<std::uint64_t> past;
  for (const auto& [id, width] : after) {
    if (!before.contains(id)) past = id;
  }
  ASSERT_TRUE(past);
  EXPECT_EQ(after[*past], 1280) << "listed at its whole size";

  // The thumbnail (320x180) shows the same: red on the left, black on the right.
  std::string thumb;
  listedDisplays(d, &thumb, past);
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(thumb.rfind(prefix, 0), 0U);
  const auto thumbBytes = decodeBase64(std::string_view(thumb).substr(prefix.size()));
  ASSERT_TRUE(thumbBytes);
  const auto thumbImage = decodeJpeg(*thumbBytes);
  ASSERT_TRUE(thumbImage);
  EXPECT_TRUE(near(thumbImage->at(80, 90), 0xd02020, 40)) << hex(thumbImage->at(80, 90));
  EXPECT_TRUE(near(thumbImage->at(240, 90), 0x000000, 20)) << hex(thumbImage->at(240, 90));

  CaptureStream s(streamCommand("display", *past, 1280, 720, 30, false), d.env());
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  // A still screen: one frame, then idle ones, which send nothing.
  ASSERT_TRUE(s.waitForFrames(1, kFirstFrameTimeout));
  const Packet& frame = *s.frames().back();
  // At 1:1, the red window fills x 0..640 of the frame; the rest is off the
  // screen. Stretching the visible half over the frame would make it red.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{40, 40}, {320, 360}, {600, 680}}) {
    EXPECT_TRUE(near(pixelOf(frame, x, y), 0xd02020, 30)) << x << "," << y << ": " << hex(pixelOf(frame, x, y));
  }
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{680, 40}, {960, 360}, {1240, 680}}) {
    EXPECT_TRUE(near(pixelOf(frame, x, y), 0x000000, 20)) << x << "," << y << ": " << hex(pixelOf(frame, x, y));
  }
  expectFramesOfSize(s, {1280, 720});

  // A screen shrunk to 640x480 leaves the monitor (from x 640) wholly off
  // it: nothing is left to show.
  ASSERT_TRUE(runX(d, {"xrandr", "--newmode", "m640", "0", "640", "0", "0", "0", "480", "0", "0", "0"}));
  ASSERT_TRUE(runX(d, {"xrandr", "--addmode", "screen", "m640"}));
  const auto movedAt = Clock::now();
  ASSERT_TRUE(runX(d, {"xrandr", "--output", "screen", "--mode", "m640"}));
  const auto st = s.waitExit(Millis(5000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - movedAt);
  ASSERT_TRUE(st) << "still running with its monitor off the screen: " << s.errText();
  reportFigure("monitor left off the screen, stream ended after", took);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_LT(took.count(), kEndBound.count());
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2U) << s.errText();
  EXPECT_EQ(lines[1], kStopPrefix + "display vesk-past is no longer on the screen");
  EXPECT_EQ(s.pendingBytes(), 0U);
}

}  // namespace
}  // namespace vesk::e2e
