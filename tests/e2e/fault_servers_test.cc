// Faults from outside the stream: the X server killed, the audio sink
// removed, the audio server killed, and the tool itself killed. The stream
// must end by itself with one stop line and status 0 within a second (or, when
// killed, leave no shared memory behind), with whole packets up to the end.

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "services.h"

namespace vesk::e2e {
namespace {

constexpr Millis kReadyTimeout(10000);
constexpr Millis kFirstFrameTimeout(5000);
// The audio server may take a few seconds to deliver its first block.
constexpr Millis kFirstAudioTimeout(10000);
// How long a stream may take to end after a fault that it must notice.
constexpr Millis kEndBound(1000);
const std::string kStopPrefix = "vesk-capture stopped: ";

// What the tool shares with the X server: System V segments it created, and
// memory it handed over as descriptors (memfd mappings in the server beyond
// the `baseline` the server had before the tool came).
struct SharedWithServer {
  std::vector<ShmSegmentInfo> segments;
  std::size_t handedOver = 0;
  bool none() const { return segments.empty() && handedOver == 0; }
};

SharedWithServer sharedWithServer(pid_t tool, pid_t server, std::size_t baseline) {
  const std::size_t mapped = memfdMappingCount(server);
  return {shmSegmentsCreatedBy(tool), mapped > baseline ? mapped - baseline : 0};
}

// The running tool shares memory with the server the way that leaves nothing
// when it dies: every segment it created is already marked for removal (a
// memfd goes with the last descriptor and mapping by itself).
void expectSharedSafely(pid_t tool, pid_t server, std::size_t baseline) {
  const auto shared = sharedWithServer(tool, server, baseline);
  EXPECT_FALSE(shared.none()) << "no shared memory while grabbing through MIT-SHM";
  for (const auto& seg : shared.segments) {
    EXPECT_TRUE(seg.markedForRemoval()) << "segment " << seg.shmid << " would outlive the tool";
  }
  EXPECT_EQ(childrenOf(tool), std::vector<pid_t>{}) << "the tool started processes";
}

// After a fault the tool must notice: it ends with status 0 within the bound,
// its last line on stderr is a stop line starting with `stopLine`, nothing else
// is written there, and the stream ends on a packet boundary.
void expectStoppedByItself(CaptureStream& s, Clock::time_point faultAt, const std::string& stopLine,
                           const std::string& figure) {
  const auto st = s.waitExit(Millis(5000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - faultAt);
  reportFigure(figure, took);
  ASSERT_TRUE(st) << "still running 5 s after the fault; stderr: " << s.errText();
  EXPECT_TRUE(st->isExit(0)) << st->describe() << "; stderr: " << s.errText();
  EXPECT_LT(took.count(), kEndBound.count());
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2U) << s.errText();
  EXPECT_EQ(lines[1].rfind(stopLine, 0), 0U) << lines[1];
  EXPECT_GT(lines[1].size(), kStopPrefix.size()) << "no description";
  EXPECT_EQ(s.errText().back(), '\n');
  EXPECT_EQ(s.errText().find("Sanitizer"), std::string::npos) << s.errText();
  EXPECT_EQ(s.pendingBytes(), 0U) << "the stream ended inside a packet";
}

void expectNothingLeft(pid_t pid, const ProcessTag& tag) {
  const auto left = waitForNothingLeft(pid, tag, Millis(3000));
  EXPECT_TRUE(left.none()) << left.describe();
}

struct XKillCase {
  const char* name;
  bool window;
  bool audio;
};

void PrintTo(const XKillCase& c, std::ostream* os) { *os << c.name; }

class XServerKilled : public ::testing::TestWithParam<XKillCase> {};

TEST_P(XServerKilled, StopsWithinASecondWithStatusZeroAndNothingLeft) {
  const XKillCase& c = GetParam();
  Desktop d({.tone = c.audio});
  TestWindow& w = d.addWindow({.animate = true});
  const ProcessTag tag = ProcessTag::make();
  const Size size = c.window ? Size{1152, 720} : Size{1280, 720};
  const pid_t server = d.xServerProcess().pid();
  const std::size_t baseline = memfdMappingCount(server);
  CaptureStream s(streamCommand(c.window ? "window" : "display", c.window ? w.id() : 0, 1280, 720, 30, c.audio),
                  taggedEnv(d, tag));
  ASSERT_TRUE(announces(s, "READY " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                               "@30 audio=" + (c.audio ? "1" : "0")));
  ASSERT_TRUE(s.waitForFrames(3, kFirstFrameTimeout)) << s.frameCount() << " frames";
  if (c.audio) {
    ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() > 0; }, kFirstAudioTimeout));
  }
  expectSharedSafely(s.pid(), server, baseline);

  const auto faultAt = Clock::now();
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  expectStoppedByItself(s, faultAt, kStopPrefix + "X server connection lost",
                        std::string("X server killed, ") + c.name + " stream ended after");
  expectWholePackets(s, size);
  expectNothingLeft(s.pid(), tag);
}

INSTANTIATE_TEST_SUITE_P(Streams, XServerKilled,
                         ::testing::Values(XKillCase{"DisplayWithAudio", false, true},
                                           XKillCase{"Window", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lets a stopped process run again when the test ends, however it ends.
class ResumeOnExit {
 public:
  explicit ResumeOnExit(pid_t pid) : pid_(pid) {}
  ResumeOnExit(const ResumeOnExit&) = delete;
  ResumeOnExit& operator=(const ResumeOnExit&) = delete;
  ~ResumeOnExit() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// An X server that stops answering (hung, or stopped) must not keep the tool
// from ending when the host asks it to.
TEST(XServerFrozen, EndOfInputStillEndsTheStreamWithinASecond) {
  Desktop d;
  d.addWindow({.animate = true});
  const ProcessTag tag = ProcessTag::make();
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, false), taggedEnv(d, tag));
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(3, kFirstFrameTimeout));

  const pid_t server = d.xServerProcess().pid();
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  const ResumeOnExit resume(server);
  s.pumpFor(Millis(300));  // the capture thread is now waiting for an answer
  const auto t0 = Clock::now();
  s.closeStdin();
  const auto st = s.waitExit(Millis(5000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0);
  reportFigure("X server stopped, end of input ended the stream after", took);
  ASSERT_TRUE(st) << "still running 5 s after end of input";
  EXPECT_TRUE(st->isExit(0)) << st->describe() << "; stderr: " << s.errText();
  EXPECT_LT(took.count(), kEndBound.count());
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
  EXPECT_EQ(s.errText().find("Sanitizer"), std::string::npos) << s.errText();
  EXPECT_EQ(s.pendingBytes(), 0U);
  expectWholePackets(s, {1280, 720});
  EXPECT_TRUE(processesWithTag(tag).empty());
}

TEST(AudioServerFrozen, EndOfInputStillEndsTheStreamWithinASecond) {
  Desktop d({.tone = true});
  d.addWindow({.animate = true});
  const ProcessTag tag = ProcessTag::make();
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, true), taggedEnv(d, tag));
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=1"));
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() > 0 && s.frameCount() > 0; }, kFirstAudioTimeout));

  const pid_t server = d.audioServerProcess().pid();
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  const ResumeOnExit resume(server);
  s.pumpFor(Millis(300));
  const auto t0 = Clock::now();
  s.closeStdin();
  const auto st = s.waitExit(Millis(5000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0);
  reportFigure("audio server stopped, end of input ended the stream after", took);
  ASSERT_TRUE(st) << "still running 5 s after end of input";
  EXPECT_TRUE(st->isExit(0)) << st->describe() << "; stderr: " << s.errText();
  EXPECT_LT(took.count(), kEndBound.count());
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
  EXPECT_EQ(s.pendingBytes(), 0U);
  expectWholePackets(s, {1280, 720});
  expectNothingLeft(s.pid(), tag);
}

class ToolKilled : public ::testing::TestWithParam<bool> {};

// Killed, the tool cannot clean up; what it shares with the X server must go
// anyway, and the server must carry on serving others.
TEST_P(ToolKilled, LeavesNoSharedMemoryBehind) {
  const bool window = GetParam();
  Desktop d;
  TestWindow& w = d.addWindow({.animate = true});
  const ProcessTag tag = ProcessTag::make();
  const Size size = window ? Size{1152, 720} : Size{1280, 720};
  const pid_t server = d.xServerProcess().pid();
  const std::size_t baseline = memfdMappingCount(server);
  CaptureStream s(streamCommand(window ? "window" : "display", window ? w.id() : 0, 1280, 720, 30, false),
                  taggedEnv(d, tag));
  ASSERT_TRUE(s.waitForFirstErrLine(kReadyTimeout)) << s.errText();
  ASSERT_TRUE(s.waitForFrames(3, kFirstFrameTimeout)) << s.frameCount() << " frames";
  expectSharedSafely(s.pid(), server, baseline);

  const auto killedAt = Clock::now();
  ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL) << st->describe();
  SharedWithServer shared;
  const bool released = waitUntil(Millis(3000), [&] {
    shared = sharedWithServer(s.pid(), server, baseline);
    return shared.none();
  });
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - killedAt);
  reportFigure(std::string("tool killed (") + (window ? "window" : "display") + "), its shared memory gone after",
               took);
  EXPECT_TRUE(released) << shared.segments.size() << " segments and " << shared.handedOver
                        << " handed-over mappings remain";
  const auto left = waitForNothingLeft(s.pid(), tag, Millis(3000));
  EXPECT_TRUE(left.none()) << left.describe();
  // Killed between a header and its payload, the last packet may be cut
  // short; everything before it is whole.
  expectWholePackets(s, size);

  // The server is unharmed: the next stream of the same source works.
  CaptureStream again(streamCommand(window ? "window" : "display", window ? w.id() : 0, 1280, 720, 30, false), d.env());
  ASSERT_TRUE(again.waitForFirstErrLine(kReadyTimeout));
  EXPECT_TRUE(again.waitForFrames(2, kFirstFrameTimeout));
}

INSTANTIATE_TEST_SUITE_P(Streams, ToolKilled, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Window") : std::string("Display"); });

// The index of the loaded module `name` on the desktop's audio server.
std::string moduleIndex(const Desktop& d, const std::string& name) {
  SpawnOptions o;
  o.argv = {"pactl", "list", "short", "modules"};
  o.env = d.env();
  const auto r = runToEnd(o, Millis(10000));
  if (!r.status || !r.status->isExit(0)) throw std::runtime_error("pactl list failed: " + r.err);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index;
    std::string module;
    fields >> index >> module;
    if (module == name) return index;
  }
  throw std::runtime_error("no " + name + " loaded: " + r.out);
}

// Like a headset unplugged while another output remains: the stream, video
// included, carries on, and its audio comes from the server's next default
// sink after a short gap (the tone's player moves there too).
TEST(AudioFault, SinkRemovedMidStreamTheStreamCarriesOnWithTheNextSink) {
  Desktop d({.tone = true});
  d.addWindow({.animate = true});
  SpawnOptions second;
  second.argv = {"pactl",      "load-module", "module-null-sink", "sink_name=vesk_e2e_second", "format=float32le",
                 "rate=48000", "channels=2"};
  second.env = d.env();
  const auto loaded = runToEnd(second, Millis(10000));
  ASSERT_TRUE(loaded.status && loaded.status->isExit(0)) << loaded.err;
  const ProcessTag tag = ProcessTag::make();
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, true), taggedEnv(d, tag));
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=1"));
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() > 0 && s.frameCount() > 0; }, kFirstAudioTimeout));
  const std::string sink = moduleIndex(d, "module-null-sink");  // the first one: the default

  SpawnOptions unload;
  unload.argv = {"pactl", "unload-module", sink};
  unload.env = d.env();
  const auto faultAt = Clock::now();
  const auto r = runToEnd(unload, Millis(10000));
  ASSERT_TRUE(r.status && r.status->isExit(0)) << r.err;
  const std::size_t framesAtFault = s.frameCount(), audioAtFault = s.audioFrameCount();
  // A second of the tone from the other sink, with frames all along.
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() >= audioAtFault + 48000; }, Millis(8000)))
      << "audio did not come back; stderr: " << s.errText();
  reportFigure("audio sink removed, a second of audio from the next sink after",
               std::chrono::duration_cast<Millis>(Clock::now() - faultAt));
  EXPECT_FALSE(s.exitStatus()) << s.errText();
  EXPECT_GT(s.frameCount(), framesAtFault + 10);
  EXPECT_EQ(s.errLines().size(), 1U) << s.errText();
  const std::vector<float> samples = s.audioSamples();
  const ToneStats stats = analyseStereo(std::span<const float>(samples).subspan(samples.size() - 2 * 48000));
  EXPECT_NEAR(stats.risingZeroCrossingsPerSecondLeft, TonePlayer::kFrequency, 10);

  s.closeStdin();
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st) << "still running 5 s after end of input";
  EXPECT_TRUE(st->isExit(0)) << st->describe() << "; stderr: " << s.errText();
  expectWholePackets(s, {1280, 720});
  expectNothingLeft(s.pid(), tag);
}

TEST(AudioFault, AudioServerKilledMidStreamStopsTheStream) {
  Desktop d({.tone = true});
  d.addWindow({.animate = true});
  const ProcessTag tag = ProcessTag::make();
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, true), taggedEnv(d, tag));
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=1"));
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() > 0 && s.frameCount() > 0; }, kFirstAudioTimeout));

  const auto faultAt = Clock::now();
  ASSERT_EQ(::kill(d.audioServerProcess().pid(), SIGKILL), 0);
  expectStoppedByItself(s, faultAt, kStopPrefix + "audio server connection lost",
                        "audio server killed, stream ended after");
  expectWholePackets(s, {1280, 720});
  expectNothingLeft(s.pid(), tag);
}

}  // namespace
}  // namespace vesk::e2e
