// `vesk-capture stream` on a headless sway: display and window streams, their
// READY lines, frame sizes and pixels, frames only on change, windows that
// move and close, the compositor going away, and audio from PipeWire: the
// tone, a selection of players, the output device changing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "sway_desktop.h"
#include "wayland_support.h"

namespace vesk::e2e::wayland {
namespace {

TEST(WaylandStream, DisplayFramesShowTheWindowAndTheBackgroundAndStopOnEndOfInput) {
  Sway sway({.places = {{"vesk-red", 100, 80, 400, 300}}});
  const TreeWindow red = sway.openWindow("vesk-red", "red", 0xc04010);
  // The sample points below are worked out from this position, so a window placed elsewhere has to
  // stop the test here.
  ASSERT_EQ(red.x, 100);
  ASSERT_EQ(red.y, 80);
  CaptureStream s(streamCommand("display", fnv1a("HEADLESS-1"), 640, 360, 30, false), sway.clientEnv());
  ASSERT_TRUE(announces(s, "READY 640x360@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  const Image img = decodedFrame(*s.frames().front(), {640, 360});
  // Half size: the window's middle and the background beside it.
  const Rgb inside = img.at((100 + 200) / 2, (80 + 150) / 2);
  EXPECT_TRUE(near(inside, 0xc04010, 30)) << describe(inside);
  // Output point 495,375 is five pixels inside the window's bottom right corner; halved with
  // integer division it is 247,187 in the frame.
  const Rgb insideCorner = img.at((100 + 395) / 2, (80 + 295) / 2);
  EXPECT_TRUE(near(insideCorner, 0xc04010, 30)) << describe(insideCorner);
  // In output pixels these are 40,40, above and left of the window; 510,230, ten pixels past its
  // right edge at 500; and 1200,680, far from it.
  for (const auto& [x, y] : {std::pair{20, 20}, std::pair{(100 + 410) / 2, (80 + 150) / 2}, std::pair{600, 340}}) {
    const Rgb c = img.at(x, y);
    EXPECT_TRUE(near(c, kBackground, 30)) << "at " << x << "," << y << ": " << describe(c);
  }
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_EQ(s.pendingBytes(), 0U);
  // Only the READY line: an end asked for by closing the input adds no message, whereas a closed
  // window or a lost compositor adds a second line.
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
}

TEST(WaylandStream, AStaticScreenSendsNothingUntilItChanges) {
  Sway sway({.places = {{"vesk-red", 100, 80, 400, 300}}});
  sway.openWindow("vesk-red", "red", 0xc04010);
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, false), sway.clientEnv());
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  // Each new frame restarts the one-second wait, so a few frames at the start are tolerated; a
  // screen that keeps sending runs into the five-second limit and fails.
  const bool quiet =
      s.pumpUntil([&] { return Clock::now() - s.frames().back()->arrived >= Millis(1000); }, Millis(5000));
  ASSERT_TRUE(quiet) << s.frameCount() << " frames of a static screen";
  const std::size_t before = s.frameCount();
  sway.command("[app_id=\"vesk-red\"] move position 600 300");
  ASSERT_TRUE(s.waitForFrames(before + 1, Millis(3000))) << "no frame after the window moved";
  // The first frame after the command need not show the final position, so later ones are let in
  // and the newest is judged.
  s.pumpFor(Millis(300));
  const Image img = decodedFrame(*s.frames().back(), {1280, 720});
  // At 600,300 the 400x300 window has its middle at 800,450. The second point, 300,230, was its
  // middle before the move and must show the background again.
  const Rgb moved = img.at(800, 450);
  EXPECT_TRUE(near(moved, 0xc04010, 30)) << describe(moved);
  const Rgb left = img.at(300, 230);
  EXPECT_TRUE(near(left, kBackground, 30)) << describe(left);
}

TEST(WaylandStream, NoMoreFramesThanTheRateAllows) {
  Sway sway({.places = {{"vesk-red", 100, 80, 400, 300}}});
  sway.openWindow("vesk-red", "red", 0xc04010);
  CaptureStream s(streamCommand("display", 0, 320, 180, 5, false), sway.clientEnv());
  ASSERT_TRUE(announces(s, "READY 320x180@5 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  const std::size_t first = s.frameCount();
  // Keep the screen changing: the window goes back and forth.
  for (int i = 0; i < 20; ++i) {
    // The x position alternates between 100 and 400. The first step leaves the window where it was
    // placed; each later one moves it.
    sway.command("[app_id=\"vesk-red\"] move position " + std::to_string(100 + (i % 2) * 300) + " 80");
    s.pumpFor(Millis(100));
  }
  const std::size_t sent = s.frameCount() - first;
  // Two seconds at 5 per second make 10 frames; the bound of 15 leaves room for the loop taking
  // longer, as the commands need time on top of the twenty 100 ms pauses.
  EXPECT_LE(sent, 5U * 3) << "frames in about two seconds at 5 per second";
  EXPECT_GE(sent, 4U) << "a changing screen keeps frames coming";
}

TEST(WaylandStream, WindowFramesFollowTheWindowAndEndWhenItCloses) {
  Sway sway({.places = {{"vesk-red", 100, 80, 400, 300}, {"vesk-blue", 700, 60, 300, 200}}});
  // As itself where the compositor offers image copies, else as its box of
  // the screen: the same frames here, where nothing covers it.
  const bool imageCopies = offersImageCopyCapture(sway.clientEnv());
  const TreeWindow red = sway.openWindow("vesk-red", "red", 0xc04010);
  // The identifier depends on how the tool finds windows, so it has to be picked to match what
  // this compositor offers.
  const std::uint64_t id = listedId(red, imageCopies);
  sway.openWindow("vesk-blue", "blue", 0x3050c0);
  const std::string ready = expectedReady(400, 300, 1280, 720, 30, false);
  // Filling 1280x720 would enlarge 400x300 by 2.4 to 960x720, but the expected size is only twice
  // the window's. Pinning the literal guards the fixed sample points and the 800x600 used below.
  ASSERT_EQ(ready, "READY 800x600@30 audio=0");
  CaptureStream s(streamCommand("window", id, 1280, 720, 30, false), sway.clientEnv());
  ASSERT_TRUE(announces(s, ready));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  auto allRed = [&](const Image& img, const char* when) {
    // The middle and three points 40 pixels in from the corners, which is 20 pixels in the window
    // at its first size.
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
  // The move and the resize may reach the stream in separate frames, so the picture gets time to
  // settle before the newest one is checked.
  s.pumpFor(Millis(700));
  // The window is now 2:1 but the frame stays 4:3. Fitted with bars, it would cover only rows 100
  // to 500, and the points at y 40 and 560 would not be red; so the window has to fill the frame.
  allRed(decodedFrame(*s.frames().back(), {800, 600}), "after the move");

  sway.closeWindow("vesk-red");
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st) << "still running after its window closed";
  // A closed window counts as a normal end: the exit code is 0 and only the second line tells the
  // reason.
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2U) << s.errText();
  EXPECT_EQ(lines[1], "vesk-capture stopped: window " + std::to_string(id) + " was closed");
}

TEST(WaylandStream, TheCompositorGoingAwayEndsTheStream) {
  Sway sway;
  CaptureStream s(streamCommand("display", 0, 640, 360, 30, false), sway.clientEnv());
  ASSERT_TRUE(announces(s, "READY 640x360@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  sway.kill();
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st) << "still running after the compositor went";
  // Losing the compositor in mid-stream also exits with 0, so a host can tell it from other ends
  // only by the message.
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2U) << s.errText();
  EXPECT_EQ(lines[1], "vesk-capture stopped: the Wayland compositor connection was lost");
}

TEST(WaylandStream, AudioFromPipeWireCarriesTheTone) {
  Sway sway;
  PipeWireTone tone;
  CaptureStream s(streamCommand("display", 0, 640, 360, 30, true), tone.clientEnv(sway.clientEnv()));
  ASSERT_TRUE(announces(s, "READY 640x360@30 audio=1"));
  // At 48 kHz this is one second of sound, so the tail that is checked lies well past the start of
  // the stream.
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() >= 48000; }, Millis(8000)))
      << s.audioFrameCount() << " audio frames";
  EXPECT_GE(s.frameCount(), 1U);
  PipeWireTone::expectInTail(s.audioSamples());
}

// As on X11: a host that stops reading, and a tool stopped (SIGSTOP) and
// continued, get live audio afterwards, not the backlog, and the tool's
// memory stays flat meanwhile.
TEST(WaylandStream, AHeldUpStreamWithAudioStaysFlatAndComesBackLive) {
  Sway sway;
  PipeWireTone tone;
  for (const HoldUp how : {HoldUp::reader, HoldUp::process}) {
    SCOPED_TRACE(how == HoldUp::reader ? "reader stalled" : "tool stopped and continued");
    // A 4096-byte pipe fills almost at once when nobody reads, so the stall reaches the tool
    // instead of being absorbed by the kernel's buffer. Each round gets a new stream on the same
    // sway and PipeWire sessions.
    CaptureStream s(streamCommand("display", 0, 640, 360, 30, true), tone.clientEnv(sway.clientEnv()),
                    {.stdoutPipeSize = 4096});
    ASSERT_TRUE(announces(s, "READY 640x360@30 audio=1"));
    // A frame and a tenth of a second of audio show that both paths are running before the hold-up
    // begins.
    ASSERT_TRUE(s.pumpUntil([&] { return s.frameCount() >= 1 && s.audioFrameCount() >= 4800; }, Millis(8000)))
        << s.audioFrameCount() << " audio frames";
    const auto figures = holdUpThenRead(s, how, Millis(5000));
    ASSERT_TRUE(figures) << "the tool ended: " << s.errText();
    // A sanitizer's own bookkeeping adds to resident memory, so the bound means something only in
    // a plain build.
    if (!kSanitizedBuild) {
      EXPECT_LT(figures->rssGrowthKb, 768) << "resident memory grew during the hold-up";
    }
    // The hold-up lasts five seconds; a backlog that was kept would come out as several seconds of
    // audio, well over 1.6. The lower bound catches a stream that stays silent afterwards.
    EXPECT_LT(figures->audioSecondsAfter, 1.6) << "audio piled up during the hold-up";
    EXPECT_GT(figures->audioSecondsAfter, 0.3) << "audio did not come back";
    // Packets from before and after the hold-up are checked alike, since discarding audio must not
    // leave a damaged packet in the stream.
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

// In the half second that gets analysed, 440 Hz and 1000 Hz both complete whole periods, 220 and
// 500, which makes the two tones orthogonal over that span.
constexpr double kOtherFrequency = 1000.0;
constexpr double kOtherAmplitude = 0.3;

// A 1000 Hz player under a shell of its own (so that the stream's process is
// the shell's child) on `sink` of the PipeWire session.
Child playUnderShell(const PipeWireTone& tone, const TempDir& dir, const std::string& sink) {
  const auto wav = dir / "1000.wav";
  // The file holds 30 seconds of tone, so a test has to finish listening within that time of
  // starting the player.
  writeToneWav(wav, kOtherFrequency, kOtherAmplitude, 30);
  SpawnOptions o;
  // Without the `&` a shell may replace itself with paplay, and the player would then have the pid
  // that is meant to be its parent's. The `wait` keeps the shell alive as long as the player.
  o.argv = {"sh", "-c", "paplay -d " + sink + " " + wav.string() + " & wait"};
  o.env = tone.clientEnv(Env::base());
  o.out = Redirect::toFile(dir / "player.log");
  o.err = Redirect::toFile(dir / "player.log");
  return Child(o);
}

Completed pactl(const PipeWireTone& tone, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {"pactl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = tone.clientEnv(Env::base());
  return runToEnd(o, Millis(5000));
}

// The short listing has one line per playing stream, so two lines mean the session's player and
// the second one. Only the number is checked, not whose streams they are.
bool bothPlaying(const PipeWireTone& tone) {
  return waitFor(Millis(5000), [&] {
    const auto r = pactl(tone, {"list", "short", "sink-inputs"});
    return r.status && r.status->isExit(0) && std::count(r.out.begin(), r.out.end(), '\n') >= 2;
  });
}

// The session's own player plays 440 Hz, a second one under a shell 1000 Hz;
// the selection names the shell. The last half second tells the tones apart.
TEST(WaylandStream, AudioSelectionOnPipeWireTellsThePlayersApart) {
  struct Case {
    const char* mode;
    bool lowHeard, highHeard;
  };
  for (const Case& c : {Case{"exclude", true, false}, Case{"only", false, true}}) {
    SCOPED_TRACE(c.mode);
    Sway sway;
    PipeWireTone tone;
    TempDir dir;
    Child player = playUnderShell(tone, dir, "vesk_null");
    ASSERT_TRUE(bothPlaying(tone));
    Env env = tone.clientEnv(sway.clientEnv());
    // The pid is the shell's, which plays nothing itself, so the selection works only if it
    // reaches down to the shell's child.
    env.set("VESK_CAPTURE_AUDIO", std::string(c.mode) + ":" + std::to_string(player.pid()));
    CaptureStream s(streamCommand("display", 0, 640, 360, 30, true), env);
    ASSERT_TRUE(announces(s, "READY 640x360@30 audio=1"));
    ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() >= 48000; }, Millis(8000)))
        << s.audioFrameCount() << " audio frames";
    const auto samples = s.audioSamples();
    // Samples are interleaved stereo: 48000 of them are 24000 frames, half a second. The wait
    // above ensures at least 96000, so the subtraction cannot wrap around.
    const auto tail = std::span<const float>(samples).subspan(samples.size() - 48000);
    const double low = toneAmplitudeLeft(tail, PipeWireTone::kFrequency);
    const double high = toneAmplitudeLeft(tail, kOtherFrequency);
    std::printf("[  FIGURE  ] %s: 440 Hz at %.4f, 1000 Hz at %.4f\n", c.mode, low, high);
    if (c.lowHeard) {
      EXPECT_NEAR(low, PipeWireTone::kAmplitude, 0.03);
    } else {
      EXPECT_LT(low, 0.005);
    }
    if (c.highHeard) {
      EXPECT_NEAR(high, kOtherAmplitude, 0.03);
    } else {
      // A sixtieth of the 0.3 at which this tone is played.
      EXPECT_LT(high, 0.005);
    }
    EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
  }
}

// The user picks another output: the stream's audio moves to it. What the
// change costs is measured: the longest wait between audio packets and the
// longest silence from the change to the new output's tone.
TEST(WaylandStream, AudioFollowsTheDefaultSinkOnPipeWire) {
  Sway sway;
  PipeWireTone tone;
  TempDir dir;
  const auto loaded =
      pactl(tone, {"load-module", "module-null-sink", "sink_name=vesk_second", "rate=48000", "channels=2"});
  ASSERT_TRUE(loaded.status && loaded.status->isExit(0)) << loaded.err;
  Child player = playUnderShell(tone, dir, "vesk_second");
  // The second player must already be sounding on the new sink, or the silence measured after the
  // change would include its start.
  ASSERT_TRUE(bothPlaying(tone));
  CaptureStream s(streamCommand("display", 0, 640, 360, 30, true), tone.clientEnv(sway.clientEnv()));
  ASSERT_TRUE(announces(s, "READY 640x360@30 audio=1"));
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() >= 48000; }, Millis(8000)));
  // Counted in frames; the sample index of the same moment is twice this.
  const std::size_t before = s.audioFrameCount();
  const auto actedAt = Clock::now();
  const auto changed = pactl(tone, {"set-default-sink", "vesk_second"});
  ASSERT_TRUE(changed.status && changed.status->isExit(0)) << changed.err;
  // Two more seconds put the last half second well beyond a change that is allowed to cost less
  // than one second.
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() >= before + 2 * 48000; }, Millis(8000)));
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();

  const auto samples = s.audioSamples();
  const auto all = std::span<const float>(samples);
  // The half second that ends where the change was asked for; at least 48000 frames came before
  // it, so the start index is not negative.
  EXPECT_NEAR(toneAmplitudeLeft(all.subspan(2 * before - 48000, 48000), PipeWireTone::kFrequency),
              PipeWireTone::kAmplitude, 0.03)
      << "before the change";
  EXPECT_NEAR(toneAmplitudeLeft(all.subspan(samples.size() - 48000), kOtherFrequency), kOtherAmplitude, 0.03)
      << "after the change";
  std::size_t run = 0, silent = 0;
  // Starting at an even index and stepping by two looks at the left channel only, so `run` and
  // `silent` count frames.
  for (std::size_t i = 2 * before; i < samples.size(); i += 2) {
    // A sine also passes near zero, but the 1000 Hz tone moves by about 0.04 per sample there, so
    // `run` soon starts over. Only a real gap makes it long.
    run = std::fabs(samples[i]) < 1e-3f ? run + 1 : 0;
    silent = std::max(silent, run);
  }
  double waited = 0;
  // Starting from the moment of the change counts the wait for the first packet too. Packets 20,
  // 40 and 300 ms after it give a longest wait of 260 ms.
  Clock::time_point last = actedAt;
  for (const Packet& p : s.packets()) {
    if (p.kind != kAudioPacket || p.arrived < actedAt) continue;
    waited = std::max(waited, std::chrono::duration<double, std::milli>(p.arrived - last).count());
    last = p.arrived;
  }
  std::printf(
      "[  FIGURE  ] default sink changed on PipeWire: longest silence %.1f ms, longest wait between audio "
      "packets %.1f ms\n",
      static_cast<double>(silent) / 48.0, waited);
  // A change can cost silent packets, missing packets or both, so the two are added. 4800 silent
  // frames are 100 ms at 48 per millisecond; with a wait of 60 ms the sum is 160.
  EXPECT_LT(static_cast<double>(silent) / 48.0 + waited, 1000.0);
}

}  // namespace
}  // namespace vesk::e2e::wayland
