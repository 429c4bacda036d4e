// `vesk-capture stream` on a headless sway: display and window streams, their
// READY lines, frame sizes and pixels, frames only on change, windows that
// move and close, the compositor going away, and audio from PipeWire.

#include <gtest/gtest.h>

#include <cmath>

#include "sway_desktop.h"
#include "wayland_support.h"

namespace vesk::e2e::wayland {
namespace {

TEST(WaylandStream, DisplayFramesShowTheWindowAndTheBackgroundAndStopOnEndOfInput) {
  Sway sway({.places = {{"vesk-red", 100, 80, 400, 300}}});
  const TreeWindow red = sway.openWindow("vesk-red", "red", 0xc04010);
  ASSERT_EQ(red.x, 100);
  ASSERT_EQ(red.y, 80);
  CaptureStream s(streamArgs("display", fnv1a("HEADLESS-1"), 640, 360, 30, false), sway.clientEnv());
  ASSERT_TRUE(announces(s, "READY 640x360@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  const Image img = decodedFrame(*s.frames().front(), {640, 360});
  // Half size: the window's middle and the background beside it.
  const Rgb inside = img.at((100 + 200) / 2, (80 + 150) / 2);
  EXPECT_TRUE(near(inside, 0xc04010, 30)) << describe(inside);
  const Rgb insideCorner = img.at((100 + 395) / 2, (80 + 295) / 2);
  EXPECT_TRUE(near(insideCorner, 0xc04010, 30)) << describe(insideCorner);
  for (const auto& [x, y] : {std::pair{20, 20}, std::pair{(100 + 410) / 2, (80 + 150) / 2}, std::pair{600, 340}}) {
    const Rgb c = img.at(x, y);
    EXPECT_TRUE(near(c, kBackground, 30)) << "at " << x << "," << y << ": " << describe(c);
  }
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_EQ(s.pendingBytes(), 0U);
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
}

TEST(WaylandStream, AStaticScreenSendsNothingUntilItChanges) {
  Sway sway({.places = {{"vesk-red", 100, 80, 400, 300}}});
  sway.openWindow("vesk-red", "red", 0xc04010);
  CaptureStream s(streamArgs("display", 0, 1280, 720, 30, false), sway.clientEnv());
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  const bool quiet =
      s.pumpUntil([&] { return Clock::now() - s.frames().back()->arrived >= Millis(1000); }, Millis(5000));
  ASSERT_TRUE(quiet) << s.frameCount() << " frames of a static screen";
  const std::size_t before = s.frameCount();
  sway.command("[app_id=\"vesk-red\"] move position 600 300");
  ASSERT_TRUE(s.waitForFrames(before + 1, Millis(3000))) << "no frame after the window moved";
  s.pumpFor(Millis(300));
  const Image img = decodedFrame(*s.frames().back(), {1280, 720});
  const Rgb moved = img.at(800, 450);
  EXPECT_TRUE(near(moved, 0xc04010, 30)) << describe(moved);
  const Rgb left = img.at(300, 230);
  EXPECT_TRUE(near(left, kBackground, 30)) << describe(left);
}

TEST(WaylandStream, NoMoreFramesThanTheRateAllows) {
  Sway sway({.places = {{"vesk-red", 100, 80, 400, 300}}});
  sway.openWindow("vesk-red", "red", 0xc04010);
  CaptureStream s(streamArgs("display", 0, 320, 180, 5, false), sway.clientEnv());
  ASSERT_TRUE(announces(s, "READY 320x180@5 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  const std::size_t first = s.frameCount();
  // Keep the screen changing: the window goes back and forth.
  for (int i = 0; i < 20; ++i) {
    sway.command("[app_id=\"vesk-red\"] move position " + std::to_string(100 + (i % 2) * 300) + " 80");
    s.pumpFor(Millis(100));
  }
  const std::size_t sent = s.frameCount() - first;
  EXPECT_LE(sent, 5U * 3) << "frames in about two seconds at 5 per second";
  EXPECT_GE(sent, 4U) << "a changing screen keeps frames coming";
}

TEST(WaylandStream, WindowFramesFollowTheWindowAndEndWhenItCloses) {
  Sway sway({.places = {{"vesk-red", 100, 80, 400, 300}, {"vesk-blue", 700, 60, 300, 200}}});
  const TreeWindow red = sway.openWindow("vesk-red", "red", 0xc04010);
  sway.openWindow("vesk-blue", "blue", 0x3050c0);
  const std::string ready = expectedReady(400, 300, 1280, 720, 30, false);
  ASSERT_EQ(ready, "READY 800x600@30 audio=0");
  CaptureStream s(streamArgs("window", red.id, 1280, 720, 30, false), sway.clientEnv());
  ASSERT_TRUE(announces(s, ready));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  auto allRed = [&](const Image& img, const char* when) {
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{400, 300}, {760, 40}, {40, 560}, {760, 560}}) {
      const Rgb c = img.at(x, y);
      EXPECT_TRUE(near(c, 0xc04010, 30)) << when << ", at " << x << "," << y << ": " << describe(c);
    }
  };
  allRed(decodedFrame(*s.frames().back(), {800, 600}), "at first");

  // Moved and resized: the frames keep showing the window alone, scaled to
  // the announced size.
  sway.command("[app_id=\"vesk-red\"] move position 500 350, resize set 600 300");
  const std::size_t before = s.frameCount();
  ASSERT_TRUE(s.waitForFrames(before + 1, Millis(3000)));
  s.pumpFor(Millis(700));
  allRed(decodedFrame(*s.frames().back(), {800, 600}), "after the move");

  sway.closeWindow("vesk-red");
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st) << "still running after its window closed";
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2U) << s.errText();
  EXPECT_EQ(lines[1], "vesk-capture stopped: window " + std::to_string(red.id) + " was closed");
}

TEST(WaylandStream, TheCompositorGoingAwayEndsTheStream) {
  Sway sway;
  CaptureStream s(streamArgs("display", 0, 640, 360, 30, false), sway.clientEnv());
  ASSERT_TRUE(announces(s, "READY 640x360@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  sway.kill();
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st) << "still running after the compositor went";
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2U) << s.errText();
  EXPECT_EQ(lines[1], "vesk-capture stopped: the Wayland compositor connection was lost");
}

TEST(WaylandStream, AudioFromPipeWireCarriesTheTone) {
  Sway sway;
  PipeWireTone tone;
  CaptureStream s(streamArgs("display", 0, 640, 360, 30, true), tone.clientEnv(sway.clientEnv()));
  ASSERT_TRUE(announces(s, "READY 640x360@30 audio=1"));
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() >= 48000; }, Millis(8000)))
      << s.audioFrameCount() << " audio frames";
  EXPECT_GE(s.frameCount(), 1U);
  const auto samples = s.audioSamples();
  // The last half second, well after the start.
  const std::size_t tail = 48000;
  const auto stats = analyseStereo(std::span<const float>(samples).subspan(samples.size() - tail));
  EXPECT_NEAR(stats.risingZeroCrossingsPerSecondLeft, PipeWireTone::kFrequency, 10);
  EXPECT_NEAR(stats.risingZeroCrossingsPerSecondRight, PipeWireTone::kFrequency, 10);
  EXPECT_NEAR(stats.rmsLeft, PipeWireTone::kAmplitude / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(stats.rmsRight, PipeWireTone::kAmplitude / std::sqrt(2.0), 0.05);
}

// As on X11: a host that stops reading, and a tool stopped (SIGSTOP) and
// continued, get live audio afterwards, not the backlog, and the tool's
// memory stays flat meanwhile.
TEST(WaylandStream, AHeldUpStreamWithAudioStaysFlatAndComesBackLive) {
  Sway sway;
  PipeWireTone tone;
  for (const HoldUp how : {HoldUp::reader, HoldUp::process}) {
    SCOPED_TRACE(how == HoldUp::reader ? "reader stalled" : "tool stopped and continued");
    CaptureStream s(streamArgs("display", 0, 640, 360, 30, true), tone.clientEnv(sway.clientEnv()),
                    {.stdoutPipeSize = 4096});
    ASSERT_TRUE(announces(s, "READY 640x360@30 audio=1"));
    ASSERT_TRUE(s.pumpUntil([&] { return s.frameCount() >= 1 && s.audioFrameCount() >= 4800; }, Millis(8000)))
        << s.audioFrameCount() << " audio frames";
    const auto figures = holdUpThenRead(s, how, Millis(5000));
    ASSERT_TRUE(figures) << "the tool ended: " << s.errText();
    if (!kSanitizedBuild) {
      EXPECT_LT(figures->rssGrowthKb, 768) << "resident memory grew during the hold-up";
    }
    EXPECT_LT(figures->audioSecondsAfter, 1.6) << "audio piled up during the hold-up";
    EXPECT_GT(figures->audioSecondsAfter, 0.3) << "audio did not come back";
    for (const Packet& p : s.packets()) {
      const auto problem = packetProblem(p, {640, 360});
      EXPECT_FALSE(problem) << *problem;
    }
    s.closeStdin();
    const auto st = s.waitExit(Millis(5000));
    ASSERT_TRUE(st) << "still running after end of input";
    EXPECT_TRUE(st->isExit(0)) << st->describe();
    EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
  }
}

}  // namespace
}  // namespace vesk::e2e::wayland
