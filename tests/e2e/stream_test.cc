// `vesk-capture stream` on a private desktop: the READY line, JPEG frames of
// the announced size showing the right pixels, frames only when something
// changes, the tone from the audio server, and every way a stream ends.

#include <gtest/gtest.h>

#include <numbers>
#include <string>
#include <vector>

#include "capture.h"
#include "media.h"
#include "services.h"

namespace vesk::e2e {
namespace {

// A limit for waiting, not a delay: the wait ends as soon as the frames are there.
constexpr Millis kFirstFrameTimeout(5000);

::testing::AssertionResult isFrameOf(const Packet& p, Size size) {
  if (p.kind != kVideoPacket) return ::testing::AssertionFailure() << "kind " << int{p.kind};
  if (p.payload.size() < 2 || p.payload[0] != 0xff || p.payload[1] != 0xd8) {
    return ::testing::AssertionFailure() << "payload of " << p.payload.size() << " bytes is no JPEG";
  }
  const auto sof = jpegFrameSize(p.payload);
  if (!sof || *sof != size) {
    // A payload without a readable frame header is reported as 0x0.
    return ::testing::AssertionFailure() << "frame is " << (sof ? sof->width : 0) << "x" << (sof ? sof->height : 0)
                                         << ", announced " << size.width << "x" << size.height;
  }
  return ::testing::AssertionSuccess();
}

Rgb pixelOf(const Packet& p, int x, int y) {
  const auto img = decodeJpeg(p.payload);
  // An ASSERT macro works only in a function that returns nothing, so a frame that does not decode
  // throws instead, and GoogleTest reports that as a failure of the test.
  if (!img) throw std::runtime_error("frame does not decode");
  return img->at(x, y);
}

// Six hexadecimal digits, the same form as the colour constants in the tests, so that a failure
// can be compared with them directly.
std::string describe(Rgb c) {
  char b[32];
  std::snprintf(b, sizeof b, "%02x%02x%02x", c.r, c.g, c.b);
  return b;
}

// One row of the table: the screen, the box and rate asked for, and what must come of them. The
// frame size is kept apart from the READY text, so the announcement and the JPEG data are each
// checked against a literal.
struct ReadyCase {
  const char* name;
  int screenW, screenH;
  int maxW, maxH, fps;
  const char* ready;
  Size frame;
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class StreamDisplayReady : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(StreamDisplayReady, AnnouncesClampedFittedValuesAndSendsFramesOfThatSize) {
  const ReadyCase& c = GetParam();
  // Tests the row itself before any server starts: the computed line and the literal one have to
  // agree.
  ASSERT_EQ(expectedReady(c.screenW, c.screenH, c.maxW, c.maxH, c.fps, false), c.ready);
  Desktop d({.x = {.width = c.screenW, .height = c.screenH}});
  // Keeps the picture changing. Frames come only when something changes, so on a still screen the
  // wait for three of them could run out.
  d.addWindow({.width = 400, .height = 300, .animate = true});
  CaptureStream s(streamCommand("display", 0, c.maxW, c.maxH, c.fps, false), d.env());
  ASSERT_TRUE(announces(s, c.ready));
  ASSERT_TRUE(s.waitForFrames(3, kFirstFrameTimeout)) << s.frameCount() << " frames";
  for (const Packet* f : s.frames()) EXPECT_TRUE(isFrameOf(*f, c.frame));
  for (const Packet& p : s.packets()) EXPECT_EQ(p.kind, kVideoPacket) << "audio packet without audio";
  // End of input is the signal to stop. Only after the exit do zero pending bytes prove that the
  // last packet was written whole.
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_EQ(s.pendingBytes(), 0U) << "stream ended inside a packet";
}

// In the second row, 800x600 could double to 1600x1200, but the height of 720 limits it to a
// factor of 1.2, which gives 960x720. In the third, 1280x720 doubles to exactly the largest box of
// 2560x1440.
INSTANTIATE_TEST_SUITE_P(
    Boxes, StreamDisplayReady,
    ::testing::Values(ReadyCase{"SmallBoxFastRate", 1280, 720, 100, 100, 240, "READY 320x180@60 audio=0", {320, 180}},
                      ReadyCase{"DefaultBox", 800, 600, 1280, 720, 30, "READY 960x720@30 audio=0", {960, 720}},
                      ReadyCase{
                          "HugeBoxSlowestRate", 1280, 720, 5000, 5000, 0, "READY 2560x1440@5 audio=0", {2560, 1440}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamDisplay, SendsNoMoreFramesThanTheRateAllows) {
  Desktop d;
  d.addWindow({.width = 600, .height = 400, .animate = true});  // changes ~30 times a second
  CaptureStream s(streamCommand("display", 0, 320, 180, 5, false), d.env());
  ASSERT_TRUE(announces(s, "READY 320x180@5 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFirstFrameTimeout));
  // Counting starts after the first frame, so the time taken to start does not matter. Five a
  // second for two seconds is 10; the limit of 12 allows for frames at the edges of the interval,
  // and the lower limit of 4 for a slow machine.
  const std::size_t first = s.frameCount();
  s.pumpFor(Millis(2000));
  const std::size_t inTwoSeconds = s.frameCount() - first;
  EXPECT_LE(inTwoSeconds, 12U);
  EXPECT_GE(inTwoSeconds, 4U) << "a changing screen should keep frames coming";
}

TEST(StreamDisplay, FramesStopWhileNothingChangesAndResumeOnRepaint) {
  Desktop d;
  TestWindow& w = d.addWindow({.rgb = 0x3060c0, .width = 400, .height = 300, .x = 200, .y = 150});
  const auto g = d.x11().geometry(w.id());
  ASSERT_TRUE(g);
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, false), d.env());
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  // The quiet check below looks at the newest frame, so there must be at least one before it runs.
  ASSERT_TRUE(s.waitForFrames(1, kFirstFrameTimeout));

  // A static screen: within a few seconds there must be a whole second
  // without any frame.
  const bool quiet =
      s.pumpUntil([&] { return Clock::now() - s.frames().back()->arrived >= Millis(1000); }, Millis(5000));
  ASSERT_TRUE(quiet) << s.frameCount() << " frames of a static screen";
  const std::size_t before = s.frameCount();
  // The middle of the 400x300 window. The stream has the same 1280x720 as the screen, so screen
  // positions can be used in the frame without scaling.
  const Rgb old = pixelOf(*s.frames().back(), g->x + 200, g->y + 150);
  EXPECT_TRUE(near(old, 0x3060c0, 30)) << describe(old);

  w.setColor(0xe0c040);
  ASSERT_TRUE(s.waitForFrames(before + 1, Millis(3000))) << "no frame after a repaint";
  // The first frame after the repaint may have been taken while it was still under way, so the
  // colour is judged on the newest frame a little later.
  s.pumpFor(Millis(300));
  const Rgb now = pixelOf(*s.frames().back(), g->x + 200, g->y + 150);
  EXPECT_TRUE(near(now, 0xe0c040, 30)) << describe(now);
  for (const Packet* f : s.frames()) EXPECT_TRUE(isFrameOf(*f, {1280, 720}));
}

// Without MIT-SHM the pixels come by plain GetImage; the stream must not
// notice.
TEST(StreamDisplay, WorksOnAServerWithoutShmAndComposite) {
  Desktop d({.x = {.withoutShm = true, .withoutComposite = true}});
  TestWindow& w = d.addWindow({.rgb = 0xc0a020, .width = 400, .height = 300, .x = 300, .y = 200});
  const auto g = d.x11().geometry(w.id());
  ASSERT_TRUE(g);
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, false), d.env());
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFirstFrameTimeout));
  EXPECT_TRUE(isFrameOf(*s.frames().front(), {1280, 720}));
  // No scaling here either, so the middle of the window on the screen is also its middle in the
  // frame.
  const Rgb c = pixelOf(*s.frames().back(), g->x + 200, g->y + 150);
  EXPECT_TRUE(near(c, 0xc0a020, 30)) << describe(c);
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
}

TEST(StreamWindow, FramesShowTheWindowItselfEvenWhenCovered) {
  Desktop d;
  TestWindow& covered =
      d.addWindow({.title = "Covered", .rgb = 0xd03020, .width = 640, .height = 400, .x = 100, .y = 100});
  // Added second so that it lies on top. It spans 60 to 860 across and 60 to 560 down, which takes
  // in the whole area asked for the first window, 100 to 740 and 100 to 500.
  TestWindow& cover = d.addWindow({.title = "Cover", .rgb = 0x20a040, .width = 800, .height = 500, .x = 60, .y = 60});
  const auto g = d.x11().geometry(covered.id());
  ASSERT_TRUE(g);
  // Proves on the real screen that the window is hidden; without this, the colours found in the
  // frames would show nothing.
  ASSERT_EQ(d.x11().rootPixel(g->x + 320, g->y + 200), cover.options().rgb) << "the cover does not cover";

  // 640x400 may double to 1280x800, which is too high for the box. Scaled by 0.9 it becomes
  // 1152x720. The literal in the next line guards the computed value.
  const std::string ready = expectedReady(640, 400, 1280, 720, 30, false);
  ASSERT_EQ(ready, "READY 1152x720@30 audio=0");
  CaptureStream s(streamCommand("window", covered.id(), 1280, 720, 30, false), d.env());
  ASSERT_TRUE(announces(s, ready));
  ASSERT_TRUE(s.waitForFrames(1, kFirstFrameTimeout));
  s.pumpFor(Millis(300));
  for (const Packet* f : s.frames()) ASSERT_TRUE(isFrameOf(*f, {1152, 720}));
  const Packet& last = *s.frames().back();
  // The centre and four points about a tenth of the way in from the corners: 115 and 1036 of 1152,
  // 72 and 648 of 720. A cover showing over any of them would give its green instead of the
  // window's red.
  for (const auto& [x, y] :
       std::vector<std::pair<int, int>>{{576, 360}, {115, 72}, {1036, 72}, {115, 648}, {1036, 648}}) {
    const Rgb c = pixelOf(last, x, y);
    EXPECT_TRUE(near(c, 0xd03020, 30)) << "at " << x << "," << y << ": " << describe(c);
  }
}

TEST(StreamWindow, AWindowTooSmallToListCanStillBeStreamed) {
  Desktop d;
  TestWindow& small = d.addWindow({.rgb = 0x808000, .width = 200, .height = 100, .x = 300, .y = 300});
  CaptureStream s(streamCommand("window", small.id(), 1280, 720, 30, false), d.env());
  ASSERT_TRUE(announces(s, expectedReady(200, 100, 1280, 720, 30, false)));  // 400x200: never enlarged past 2x
  ASSERT_TRUE(s.waitForFrames(1, kFirstFrameTimeout));
  // The announced size alone is not enough; the frame itself must be 400x200 too.
  EXPECT_TRUE(isFrameOf(*s.frames().front(), {400, 200}));
}

TEST(StreamTarget, UnknownWindowIsNotFound) {
  Desktop d;
  d.addWindow({});
  // The largest signed 32-bit number, the first number that no longer fits in 32 bits, and 0,
  // which X uses for no window. Cut to 32 bits, the second would turn into 0. Each must end with
  // status 4 and the one error line, and without a READY line or any packet.
  for (const std::uint64_t id : {std::uint64_t{2147483647}, std::uint64_t{4294967296}, std::uint64_t{0}}) {
    const auto r = runCapture(streamCommand("window", id, 1280, 720, 30, false), d.env());
    ASSERT_TRUE(r.status) << id;
    EXPECT_TRUE(r.status->isExit(4)) << id << ": " << r.status->describe();
    EXPECT_EQ(r.err, "window_not_found\n") << id;
    EXPECT_EQ(r.out, "") << id;
  }
}

TEST(StreamTarget, UnknownDisplayIdAndOtherKindsCaptureTheFirstDisplay) {
  Desktop d;
  TestWindow& w = d.addWindow({});  // 640x400: as a window it would be 288x180 in the smallest box
  // A display number that does not exist, a real window's id under a kind with a capital letter,
  // and a kind that is not known. The second shows that the kind is compared exactly.
  for (const auto& [kind, id] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"display", 999999}, {"Window", w.id()}, {"screen", 0}}) {
    CaptureStream s(streamCommand(kind, id, 320, 180, 30, false), d.env());
    EXPECT_TRUE(announces(s, "READY 320x180@30 audio=0")) << kind << " " << id;
    s.closeStdin();
    const auto st = s.waitExit(Millis(3000));
    ASSERT_TRUE(st) << kind;
    EXPECT_TRUE(st->isExit(0)) << kind << ": " << st->describe();
  }
}

TEST(StreamAudio, CarriesTheToneAtItsLevel) {
  Desktop d({.tone = true});
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, true), d.env());
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=1"));
  // The audio server may take a few seconds to deliver the first block.
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() >= 72000; }, Millis(12000)))
      << s.audioFrameCount() << " audio frames";
  EXPECT_GE(s.frameCount(), 1U);
  for (const Packet& p : s.packets()) {
    if (p.kind == kAudioPacket) {
      // A frame is two 32-bit floats, 8 bytes. A packet that split one would make the samples
      // after it change sides between left and right.
      EXPECT_EQ(p.payload.size() % 8, 0U);
      EXPECT_GT(p.payload.size(), 0U);
    }
  }
  const auto samples = s.audioSamples();
  // At least 72000 frames, or 1.5 seconds, have arrived by now, so the last second leaves out at
  // least the first half second, where the sound may still be starting.
  const auto t = analyseStereo(std::span(samples).last(2 * 48000));
  // The RMS of a sine is its peak divided by the root of two.
  const double rms = TonePlayer::kAmplitude / std::numbers::sqrt2;
  EXPECT_NEAR(t.risingZeroCrossingsPerSecondLeft, TonePlayer::kFrequency, TonePlayer::kFrequency * 0.1);
  EXPECT_NEAR(t.risingZeroCrossingsPerSecondRight, TonePlayer::kFrequency, TonePlayer::kFrequency * 0.1);
  EXPECT_NEAR(t.rmsLeft, rms, rms * 0.2);
  EXPECT_NEAR(t.rmsRight, rms, rms * 0.2);
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
}

// A live stream is only useful if its sound comes as it is played: small
// blocks all the time, not seconds of it at once.
TEST(StreamAudio, ArrivesSteadilyNotInBursts) {
  Desktop d({.tone = true});
  CaptureStream s(streamCommand("display", 0, 320, 180, 30, true), d.env());
  ASSERT_TRUE(announces(s, "READY 320x180@30 audio=1"));
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() > 0; }, Millis(8000))) << "no audio at all";
  // Taken once the first block is in, so the time the audio server needs to start is not counted
  // as lag.
  const auto first = Clock::now();
  s.pumpFor(Millis(3000));
  std::vector<Clock::time_point> arrivals;
  for (const Packet& p : s.packets()) {
    if (p.kind == kAudioPacket) arrivals.push_back(p.arrived);
  }
  arrivals.push_back(Clock::now());  // the silence until now counts as a gap too
  Millis longest(0);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    // The longest pause between neighbouring blocks, from the first one to the present. One long
    // gap is enough to fail, even if the total amount of sound is right.
    longest = std::max(longest, std::chrono::duration_cast<Millis>(arrivals[i] - arrivals[i - 1]));
  }
  EXPECT_LE(longest.count(), 300) << "audio came in bursts";
  const double seconds = static_cast<double>(s.audioFrameCount()) / 48000.0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - first).count();
  // Sound may be half a second short of the time passed: after 3 seconds at least 2.5 are needed,
  // or 120000 frames.
  EXPECT_GE(seconds, elapsed - 0.5) << "audio lags behind real time";
}

class StreamStop : public ::testing::TestWithParam<bool> {};

TEST_P(StreamStop, EndsWithinASecondOfEndOfInput) {
  // The parameter decides both whether a tone plays and whether the stream asks for audio, so
  // stopping is tested with and without the audio path.
  const bool audio = GetParam();
  Desktop d({.tone = audio});
  d.addWindow({.animate = true});
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, audio), d.env());
  ASSERT_TRUE(announces(s, expectedReady(1280, 720, 1280, 720, 30, audio)));
  ASSERT_TRUE(s.waitForFrames(2, kFirstFrameTimeout));
  // The clock starts just before the input is closed. The wait allows 3 seconds although the limit
  // is one, so a slow stop is reported with its time instead of as a missing exit.
  const auto t0 = Clock::now();
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0);
  ASSERT_TRUE(st) << "still running 3 s after end of input";
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_LT(took.count(), 1000);
  // Only the READY line: a stop that was asked for adds no message.
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
  EXPECT_EQ(s.pendingBytes(), 0U);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutAudio, StreamStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Audio") : std::string("VideoOnly"); });

TEST(StreamStop, InputAtEndFromTheStartStillAnnouncesThenEnds) {
  Desktop d;
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, false), d.env());
  // Closed straight after the start, so the input may be at its end before the tool first looks at
  // it. The announcement must come all the same.
  s.closeStdin();
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
}

TEST(StreamStop, EndsWhenTheReaderClosesItsOutput) {
  Desktop d;
  // The animation matters here: it gives the tool new frames to write after its output has been
  // closed.
  TestWindow& w = d.addWindow({.animate = true});
  CaptureStream s(streamCommand("window", w.id(), 1280, 720, 30, false), d.env());
  ASSERT_TRUE(announces(s, expectedReady(640, 400, 1280, 720, 30, false)));
  ASSERT_TRUE(s.waitForFrames(2, kFirstFrameTimeout));
  const auto t0 = Clock::now();
  s.closeStdout();  // standard input stays open
  const auto st = s.waitExit(Millis(4000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0);
  ASSERT_TRUE(st) << "still running with its output closed";
  // Writing to a closed pipe ends a process by SIGPIPE unless it deals with that, and such an end
  // would not count as exit 0.
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_LT(took.count(), 2000);
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
}

TEST(StreamStop, AWindowDestroyedMidStreamStopsTheCapture) {
  Desktop d;
  TestWindow& w = d.addWindow({.animate = true});
  CaptureStream s(streamCommand("window", w.id(), 1280, 720, 30, false), d.env());
  ASSERT_TRUE(announces(s, expectedReady(640, 400, 1280, 720, 30, false)));
  ASSERT_TRUE(s.waitForFrames(2, kFirstFrameTimeout));
  // Closed only after two frames have arrived, so the window goes in the middle of a running
  // stream and not during its start.
  ASSERT_TRUE(w.close());
  const auto st = s.waitExit(Millis(4000));
  ASSERT_TRUE(st) << "still running after its window went: " << s.errText();
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  const auto lines = s.errLines();
  // The READY line and one line with the reason. Unlike a stop by closed input or output, a lost
  // window is explained on standard error, though the exit status is still 0.
  ASSERT_EQ(lines.size(), 2U) << s.errText();
  const std::string prefix = "vesk-capture stopped: ";
  EXPECT_EQ(lines[1].rfind(prefix, 0), 0U) << lines[1];
  // The prefix alone would pass the check above, so some text must follow it.
  EXPECT_GT(lines[1].size(), prefix.size()) << "no description";
  EXPECT_EQ(s.pendingBytes(), 0U);
}

}  // namespace
}  // namespace vesk::e2e
