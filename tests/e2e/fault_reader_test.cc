// Faults on the host's side of the pipes: a reader that reads slowly through
// a small pipe, a reader that stops reading, a reader that closes the packet
// pipe, standard input closed, never open, or fed bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "services.h"

namespace vesk::e2e {
namespace {

constexpr Millis kReadyTimeout(10000);
constexpr Millis kFirstFrameTimeout(5000);
constexpr Millis kEndBound(1000);
constexpr int kSmallPipe = 4096;

// A stop the host asked for: status 0 within the bound, the READY line and
// nothing else on stderr, nothing left behind.
void expectRequestedStop(CaptureStream& s, const std::optional<ExitStatus>& st, Millis took, const ProcessTag& tag) {
  ASSERT_TRUE(st) << "still running; stderr: " << s.errText();
  EXPECT_TRUE(st->isExit(0)) << st->describe() << "; stderr: " << s.errText();
  EXPECT_LT(took.count(), kEndBound.count());
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
  const auto left = waitForNothingLeft(s.pid(), tag, Millis(3000));
  EXPECT_TRUE(left.none()) << left.describe();
}

// A screen that changes all over on every frame, so that every frame is
// encoded and sizeable.
TestWindow& busyScreen(Desktop& d) {
  return d.addWindow({.width = 1200, .height = 660, .x = 20, .y = 20, .animate = true});
}

// The reader takes kSlice bytes every 200 ms from a 4 KiB pipe, far less than
// 60 frames a second make. The tool must hold capture back (blocking on the
// pipe) rather than queue frames: its memory stays flat and small, and when
// the reader speeds up no backlog of old frames pours out.
// With audio the same holds, and the audio that comes once the reader
// speeds up is live too, not the backlog of the slow seconds.
class SlowReaderAudio : public ::testing::TestWithParam<bool> {};

TEST_P(SlowReaderAudio, HoldsCaptureBackInsteadOfQueueingAndKeepsPacketsWhole) {
  constexpr std::size_t kSlice = 16384;
  constexpr int kTicks = 25;  // 5 seconds
  const bool audio = GetParam();
  Desktop d({.tone = audio});
  busyScreen(d);
  const ProcessTag tag = ProcessTag::make();
  CaptureStream s(streamCommand("display", 0, 1280, 720, 60, audio), taggedEnv(d, tag), {.stdoutPipeSize = kSmallPipe});
  ASSERT_TRUE(announces(s, audio ? "READY 1280x720@60 audio=1" : "READY 1280x720@60 audio=0"));

  std::vector<MemoryUse> memory;
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (int tick = 0; tick < kTicks; ++tick) {
    std::this_thread::sleep_until(start + Millis(200) * tick);
    bytes += s.readAtMost(kSlice, Millis(50));
    const auto m = memoryUse(s.pid());
    ASSERT_TRUE(m) << "the tool ended: " << s.errText();
    memory.push_back(*m);
  }
  const std::size_t slowFrames = s.frameCount();
  ASSERT_GE(slowFrames, 2U) << "too few frames to judge (" << bytes << " bytes read)";
  const std::size_t frameBytes = bytes / slowFrames;
  std::printf("[  FIGURE  ] slow reader: %zu bytes, %zu frames (~%zu bytes each) in %d ms\n", bytes, slowFrames,
              frameBytes, kTicks * 200);
  expectWholePackets(s, {1280, 720});

  const long firstRss = memory[5].rssKb;  // after a second of warm-up
  long peakRss = 0;
  for (std::size_t i = 5; i < memory.size(); ++i) peakRss = std::max(peakRss, memory[i].rssKb);
  std::printf("[  FIGURE  ] slow reader: VmRSS %ld kB after 1 s, peak %ld kB, VmHWM %ld kB at the end\n", firstRss,
              peakRss, memory.back().hwmKb);
  if (kSanitizedBuild) {
    std::printf("[  NOTE    ] sanitizer build: memory bounds not checked\n");
  } else {
    EXPECT_LT(memory.back().hwmKb, 60 * 1024) << "VmHWM";
    EXPECT_LT(peakRss - firstRss, 4 * 1024) << "resident memory grew while the reader lagged";
  }

  // Reading at full speed now: what comes in the first second is at most a
  // second's worth of frames, not the hundreds that were held back.
  const std::size_t before = s.frameCount();
  const std::size_t audioBefore = s.audioFrameCount();
  s.pumpFor(Millis(1000));
  const std::size_t fastFrames = s.frameCount() - before;
  const double fastAudio = static_cast<double>(s.audioFrameCount() - audioBefore) / 48000.0;
  std::printf("[  FIGURE  ] slow reader: %zu frames and %.2f s of audio in the first second of fast reading\n",
              fastFrames, fastAudio);
  EXPECT_LE(fastFrames, 60U + 10U) << "frames were queued while the reader lagged";
  EXPECT_GE(fastFrames, 1U) << "the stream did not recover";
  if (audio) {
    EXPECT_LT(fastAudio, 1.6) << "audio was queued while the reader lagged";
    EXPECT_GT(fastAudio, 0.3) << "the audio did not recover";
  }
  expectWholePackets(s, {1280, 720});

  s.closeStdin();
  const auto t0 = Clock::now();
  const auto st = s.waitExit(Millis(5000));
  expectRequestedStop(s, st, std::chrono::duration_cast<Millis>(Clock::now() - t0), tag);
  EXPECT_EQ(s.pendingBytes(), 0U);
}

INSTANTIATE_TEST_SUITE_P(SlowReader, SlowReaderAudio, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithAudio" : "VideoOnly"; });

// The reader stops reading altogether, with the tool blocked on the full pipe,
// and then closes the pipe: the blocked write fails at once and the tool ends.
// With audio and without.
TEST(SlowReader, ClosingThePipeWhileTheToolIsBlockedOnItEndsTheStream) {
  for (const bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "audio=1" : "audio=0");
    Desktop d({.tone = audio});
    busyScreen(d);
    const ProcessTag tag = ProcessTag::make();
    CaptureStream s(streamCommand("display", 0, 1280, 720, 60, audio), taggedEnv(d, tag),
                    {.stdoutPipeSize = kSmallPipe});
    ASSERT_TRUE(announces(s, audio ? "READY 1280x720@60 audio=1" : "READY 1280x720@60 audio=0"));
    ASSERT_GT(s.readAtMost(kSmallPipe, Millis(5000)), 0U);
    std::this_thread::sleep_for(Millis(500));  // the pipe fills and the writer blocks

    const auto t0 = Clock::now();
    s.closeStdout();
    const auto st = s.waitExit(Millis(5000));
    const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0);
    reportFigure(std::string("reader closed a full pipe (") + (audio ? "audio" : "no audio") + "), stream ended after",
                 took);
    expectRequestedStop(s, st, took, tag);
  }
}

// The host stops reading and closes standard input: the tool ends at once
// although a write of it is stuck on the full pipe. The packet being written
// then may stay cut short in the pipe; every one before it is whole. With
// audio and without.
TEST(SlowReader, EndOfInputWhileTheToolIsBlockedOnTheFullPipeEndsTheStream) {
  for (const bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "audio=1" : "audio=0");
    Desktop d({.tone = audio});
    busyScreen(d);
    const ProcessTag tag = ProcessTag::make();
    CaptureStream s(streamCommand("display", 0, 1280, 720, 60, audio), taggedEnv(d, tag),
                    {.stdoutPipeSize = kSmallPipe});
    ASSERT_TRUE(announces(s, audio ? "READY 1280x720@60 audio=1" : "READY 1280x720@60 audio=0"));
    ASSERT_GT(s.readAtMost(kSmallPipe, Millis(5000)), 0U);
    std::this_thread::sleep_for(Millis(500));

    const auto t0 = Clock::now();
    s.closeStdin();
    const auto st = s.waitExitWithoutReadingPackets(Millis(5000));
    const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0);
    reportFigure(std::string("end of input with the writer blocked (") + (audio ? "audio" : "no audio") +
                     "), stream ended after",
                 took);
    expectRequestedStop(s, st, took, tag);
    s.pumpFor(Millis(200));  // what was left in the pipe
    EXPECT_TRUE(s.stdoutAtEof());
    expectWholePackets(s, {1280, 720});
  }
}

// A host that stops reading a stream with audio (a stalled page, a debugger)
// and a tool that is itself stopped and continued: audio never piles up.
// While held up the tool's memory stays flat; afterwards what arrives is
// live, about a second of audio a second, not the backlog of the hold-up.
TEST(SlowReader, AHeldUpStreamWithAudioStaysFlatAndComesBackLive) {
  constexpr Millis kHoldUp(5000);
  for (const HoldUp how : {HoldUp::reader, HoldUp::process}) {
    SCOPED_TRACE(how == HoldUp::reader ? "reader stalled" : "tool stopped and continued");
    Desktop d({.tone = true});
    busyScreen(d);
    const ProcessTag tag = ProcessTag::make();
    CaptureStream s(streamCommand("display", 0, 1280, 720, 30, true), taggedEnv(d, tag),
                    {.stdoutPipeSize = kSmallPipe});
    ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=1"));
    ASSERT_TRUE(s.pumpUntil([&] { return s.frameCount() >= 3 && s.audioFrameCount() >= 4800; }, Millis(10000)))
        << s.audioFrameCount() << " audio frames";
    const auto figures = holdUpThenRead(s, how, kHoldUp);
    ASSERT_TRUE(figures) << "the tool ended: " << s.errText();
    if (kSanitizedBuild) {
      std::printf("[  NOTE    ] sanitizer build: memory bounds not checked\n");
    } else {
      // Piled-up audio grows by about 400 kB a second.
      EXPECT_LT(figures->rssGrowthKb, 768) << "resident memory grew while the stream was held up";
    }
    // A backlog would bring the whole hold-up at once.
    EXPECT_LT(figures->audioSecondsAfter, 1.6) << "audio piled up during the hold-up";
    EXPECT_GT(figures->audioSecondsAfter, 0.3) << "audio did not come back";
    EXPECT_GE(figures->framesAfter, 1U) << "video did not come back";
    EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
    expectWholePackets(s, {1280, 720});
    s.closeStdin();
    const auto t0 = Clock::now();
    const auto st = s.waitExit(Millis(5000));
    expectRequestedStop(s, st, std::chrono::duration_cast<Millis>(Clock::now() - t0), tag);
    EXPECT_EQ(s.pendingBytes(), 0U);
  }
}

TEST(ReaderFault, ClosingThePacketPipeEndsTheStreamQuickly) {
  Desktop d;
  busyScreen(d);
  const ProcessTag tag = ProcessTag::make();
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, false), taggedEnv(d, tag));
  ASSERT_TRUE(s.waitForFrames(3, Millis(kReadyTimeout)));
  const auto t0 = Clock::now();
  s.closeStdout();  // standard input stays open
  const auto st = s.waitExit(Millis(5000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0);
  reportFigure("reader closed the packet pipe, stream ended after", took);
  expectRequestedStop(s, st, took, tag);
}

TEST(InputFault, EndOfInputMidStreamEndsItWithWholePackets) {
  Desktop d({.tone = true});
  busyScreen(d);
  const ProcessTag tag = ProcessTag::make();
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, true), taggedEnv(d, tag));
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=1"));
  ASSERT_TRUE(s.pumpUntil([&] { return s.frameCount() >= 3 && s.audioFrameCount() > 0; }, Millis(10000)));
  const auto t0 = Clock::now();
  s.closeStdin();
  const auto st = s.waitExit(Millis(5000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0);
  reportFigure("end of input, stream ended after", took);
  expectRequestedStop(s, st, took, tag);
  EXPECT_EQ(s.pendingBytes(), 0U);
  for (const Packet& p : s.packets()) {
    if (p.kind == kAudioPacket) {
      EXPECT_EQ(p.payload.size() % 8, 0U);
    } else {
      const auto problem = frameProblem(p, {1280, 720});
      EXPECT_FALSE(problem) << *problem;
    }
  }
}

// No descriptor 0 at all: reading it fails at once, which ends the stream as
// end of input does, after the READY line.
TEST(InputFault, StandardInputNeverOpenStillAnnouncesThenEnds) {
  Desktop d({.tone = true});
  const std::uint32_t id = busyScreen(d).id();
  for (const bool window : {false, true}) {
    const ProcessTag tag = ProcessTag::make();
    CaptureStream s(streamCommand(window ? "window" : "display", window ? id : 0, 1280, 720, 30, window),
                    taggedEnv(d, tag), {.stdinClosed = true});
    ASSERT_TRUE(s.waitForFirstErrLine(kReadyTimeout)) << window;
    EXPECT_EQ(s.errLines().front().rfind("READY ", 0), 0U) << s.errText();
    const auto t0 = Clock::now();
    const auto st = s.waitExit(Millis(5000));
    const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0);
    reportFigure(std::string("no standard input (") + (window ? "window, audio" : "display") +
                     "), stream ended after READY within",
                 took);
    expectRequestedStop(s, st, took, tag);
    EXPECT_EQ(s.pendingBytes(), 0U);
  }
}

// Bytes on standard input are no request: the stream goes on.
TEST(InputFault, BytesOnStandardInputDoNotStopTheStream) {
  Desktop d;
  busyScreen(d);
  const ProcessTag tag = ProcessTag::make();
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, false), taggedEnv(d, tag));
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFirstFrameTimeout));
  std::mt19937 rng(7);
  std::string junk(16384, '\0');
  for (auto& c : junk) c = static_cast<char>(rng());
  const std::vector<std::string> inputs = {"\n", "q\n", "stop\n", std::string(1, '\0'), "\x04", junk};
  for (int round = 0; round < 10; ++round) {
    for (const auto& in : inputs) ASSERT_TRUE(s.writeStdin(in)) << "standard input closed after " << round;
    s.pumpFor(Millis(200));
  }
  const std::size_t before = s.frameCount();
  s.pumpFor(Millis(500));
  EXPECT_GT(s.frameCount(), before) << "frames stopped";
  EXPECT_FALSE(s.exitStatus()) << "the stream ended: " << s.errText();
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
  s.closeStdin();
  const auto t0 = Clock::now();
  const auto st = s.waitExit(Millis(5000));
  expectRequestedStop(s, st, std::chrono::duration_cast<Millis>(Clock::now() - t0), tag);
  EXPECT_EQ(s.pendingBytes(), 0U);
}

}  // namespace
}  // namespace vesk::e2e
