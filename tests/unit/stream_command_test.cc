/*
 * Runs the stream command against fake capture and codec services and checks what a host process
 * would see: the status lines on standard error, the packets on standard output and the exit
 * status. Each test fills in a StreamRun's fake service before it starts the run, because the
 * command reads the permission, the content and the scripted errors as it goes. The command then
 * picks a display or window, configures and starts a stream, announces READY and writes packets
 * until something stops it. A stop comes from end of file on standard input, a failed write to
 * standard output or the service itself. Helpers further down decode the little-endian packets,
 * whose kinds are 1 for video, 2 for audio, 3 for a capture time and 4 for statistics.
 */
#include "stream/stream_command.h"

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/monotonic_clock.h"
#include "cli/extension_variables.h"
#include "exec/runtime.h"
#include "exec/serial_queue.h"
#include "fake/fake_platform.h"
#include "stream/capture_output.h"
#include "stream_test_support.h"

namespace vesk::stream {
namespace {

using namespace std::chrono_literals;
using fake::FakeContentFilter;
using fake::ScreenShape;
using platform::StreamOutputType;

// A descriptor number that is certainly not open.
constexpr int kNeverOpenFd = 1 << 30;

// Arguments of one command run. The defaults describe a plain run on display 1, so a case names
// just the fields it changes with designated initializers, which must keep the order of
// declaration.
struct StreamArgs {
  // A literal: g++ 12 at -O3 takes a std::string member of a table of cases
  // for uninitialized on its unwinding path.
  const char* kind = "display";
  // Wider than the 32-bit ids the fakes carry, so that cases can pass an id such as 2^32 + 3 and
  // see that it is not cut down to 3.
  std::uint64_t id = 1;
  // Signed, as are the height and the rate, so that a negative request can reach the command and
  // be clamped there.
  std::int64_t maxW = 1280;
  std::int64_t maxH = 720;
  std::int64_t fps = 30;
  bool audio = false;
};

// One run of the stream command on a test runtime, with pipes for standard
// input and output, a temporary file for standard error and a recording exit.
class StreamRun {
 public:
  // The body fills io_ after env_ has been initialised from it, and a test changes stdinFd later
  // still through io(). Both rely on env_ referring to io_ instead of holding a copy.
  explicit StreamRun(base::Extensions extensions = {}) {
    env_.extensions = std::move(extensions);
    io_.stdinFd = in_.read.get();
    io_.stdoutFd = out_.write.get();
    io_.out = nullptr;
    io_.err = err_.get();
    // Records the status and returns, where a real exit would not. The command therefore runs on
    // after a failure, and a test that compares the whole list also notices a second call. The
    // lock is needed because the call comes from a runtime thread while the test thread reads the
    // list.
    io_.exit = [this](int status) {
      std::lock_guard lock(mutex_);
      exits_.push_back(status);
    };
  }
  ~StreamRun() {
    // End of file on standard input ends the watcher and any running stream,
    // so the runtime's threads can be joined.
    in_.write.close();
    // The wait is bounded so that a command that never returns cannot block here for ever. valid()
    // is false when a test ended before start(), and waiting on such a future is undefined.
    if (done_.valid()) done_.wait_for(10s);
  }

  // Spawns the command on the runtime's pool and returns at once. The future becomes ready when
  // the coroutine ends. Anything the command should find in io_ or capture has to be set before
  // this call.
  void start(const StreamArgs& a) {
    done_ = asio::co_spawn(runtime_.pool(), runStream(env_, a.kind, a.id, a.maxW, a.maxH, a.fps, a.audio),
                           asio::use_future);
  }
  // Waits for runStream to return.
  bool finished(std::chrono::milliseconds timeout = 10s) {
    // Waiting does not consume the future, so this can be asked repeatedly and the destructor can
    // still wait on it. It yields false if start() was never called.
    return done_.valid() && done_.wait_for(timeout) == std::future_status::ready;
  }
  // A zero wait only polls. False means either that the command has returned or that it was never
  // started, so callers use it after start().
  bool stillRunning() { return done_.valid() && done_.wait_for(0s) != std::future_status::ready; }
  // Starts with standard input at end of file and waits for the return.
  bool runToEnd(const StreamArgs& a) {
    // Closing before the start makes the stop request present from the beginning. The run then
    // goes through its whole life, start, READY and stop, without the test having to time
    // anything.
    in_.write.close();
    start(a);
    return finished();
  }

  std::vector<int> exits() {
    // Hands out a copy made under the lock, so the caller can compare it while runtime threads may
    // still add to the list.
    std::lock_guard lock(mutex_);
    return exits_;
  }
  std::string errText() { return testing::fileText(err_.get()); }
  std::shared_ptr<fake::FakeStream> onlyStream() {
    auto s = capture.streams();
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void. Callers that go on to use the pointer have to check for null themselves.
    EXPECT_EQ(s.size(), 1u);
    return s.empty() ? nullptr : s.front();
  }
  // Gives null both when there is no stream and when the stream's filter is of another type, so
  // one null check in the caller covers both.
  std::shared_ptr<const FakeContentFilter> filter() {
    auto s = onlyStream();
    return s ? std::dynamic_pointer_cast<const FakeContentFilter>(s->filter) : nullptr;
  }

  base::ProcessIO& io() { return io_; }
  exec::Runtime& runtime() { return runtime_; }
  testing::Pipe& in() { return in_; }
  testing::Pipe& out() { return out_; }

  // Members are destroyed in reverse order: the fake service (which joins
  // its completion threads, still inside a post to the pool when runStream
  // has returned) before the runtime; the runtime (which joins the watcher)
  // before the pipes; the codecs, which the streams' outputs refer to, last.
  fake::FakeMediaCodecs codecs;

 private:
  testing::Pipe in_ = testing::makePipe();
  testing::Pipe out_ = testing::makePipe();
  testing::File err_{std::tmpfile()};
  std::mutex mutex_;
  std::vector<int> exits_;
  base::ProcessIO io_;
  // Two pool threads, so the command and another coroutine can make progress at the same time.
  // Blocking calls have to stay off them, which a test below checks through pool().
  exec::Runtime runtime_{2};

 public:
  fake::FakeCaptureService capture;

 private:
  // Initialised from the four members before it, so it has to stay declared after them.
  command::CommandEnv env_{runtime_, capture, codecs, io_};
  // Declared last and so destroyed first. By then the destructor's body has already waited for the
  // run.
  std::future<void> done_;
};

using Content = std::function<void(platform::ShareableContent&)>;

// Builds a function that fills in the content later, because a table of cases is written before
// the run and its fake service exist. The iterator form of assign is needed as the content holds
// pointers to the platform's base type, and a vector of one pointer type does not convert to a
// vector of another.
Content displays(std::vector<std::shared_ptr<fake::FakeDisplay>> ds) {
  return [ds](platform::ShareableContent& c) { c.displays.assign(ds.begin(), ds.end()); };
}

// Adds display 1 next to the windows, so a window case also proves that the command took the
// window and did not fall back to the display.
Content windowsAndDisplay(std::vector<std::shared_ptr<fake::FakeWindow>> ws) {
  return [ws](platform::ShareableContent& c) {
    c.displays = {fake::makeDisplay(1, 1920, 1080)};
    c.windows.assign(ws.begin(), ws.end());
  };
}

// Checks the arithmetic from the source's size and the requested box to the configured size. The
// READY line and the stream's settings are compared separately, so an announcement that differs
// from the real configuration fails.
TEST(StreamCommandTest, ClampsTheBoxAndRateAndAnnouncesWhatItConfigured) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Content content;
    StreamArgs args;
    // The complete text expected on standard error, so an additional line fails the case as well.
    const char* ready;
    std::int64_t width, height, rate;
  };
  // Sizes keep the source's shape and come out even. For the 1512x982 display in a 2560x1440 box
  // the height limits: 1512 * 1440 / 982 is about 2217, made even as 2216. For 1440x900 in 320x180
  // the factor is 1/5, giving 288x180. A window counts two pixels per point, so 300x200 becomes
  // 600x400, which already fits in 1280x720 and stays. Rates are held between 5 and 60.
  const Case cases[] = {
      {"default box on 1920x1080",
       displays({fake::makeDisplay(1, 1920, 1080)}),
       {},
       "READY 1280x720@30 audio=0\n",
       1280,
       720,
       30},
      {"box 5000x5000 clamped to 2560x1440",
       displays({fake::makeDisplay(1, 1512, 982)}),
       {.maxW = 5000, .maxH = 5000},
       "READY 2216x1440@30 audio=0\n",
       2216,
       1440,
       30},
      {"box 100x100 raised to 320x180",
       displays({fake::makeDisplay(1, 1440, 900)}),
       {.maxW = 100, .maxH = 100},
       "READY 288x180@30 audio=0\n",
       288,
       180,
       30},
      {"window of 1000.5x700.25 points",
       windowsAndDisplay({fake::makeWindow(7, "w", 1000.5, 700.25)}),
       {.kind = "window", .id = 7},
       "READY 1028x720@30 audio=0\n",
       1028,
       720,
       30},
      {"small window is never enlarged",
       windowsAndDisplay({fake::makeWindow(7, "w", 300, 200)}),
       {.kind = "window", .id = 7},
       "READY 600x400@30 audio=0\n",
       600,
       400,
       30},
      {"fps 0", displays({fake::makeDisplay(1, 1920, 1080)}), {.fps = 0}, "READY 1280x720@5 audio=0\n", 1280, 720, 5},
      {"fps -5", displays({fake::makeDisplay(1, 1920, 1080)}), {.fps = -5}, "READY 1280x720@5 audio=0\n", 1280, 720, 5},
      {"fps 240",
       displays({fake::makeDisplay(1, 1920, 1080)}),
       {.fps = 240},
       "READY 1280x720@60 audio=0\n",
       1280,
       720,
       60},
      {"audio on",
       displays({fake::makeDisplay(1, 1920, 1080)}),
       {.audio = true},
       "READY 1280x720@30 audio=1\n",
       1280,
       720,
       30},
      // Sizes no real source has: a side without a 64-bit value counts as 0,
      // which the fitting turns into its smallest side.
      {"window width NaN",
       windowsAndDisplay({fake::makeWindow(7, "w", kNaN, 200)}),
       {.kind = "window", .id = 7},
       "READY 2x400@30 audio=0\n",
       2,
       400,
       30},
      {"window width infinite",
       windowsAndDisplay({fake::makeWindow(7, "w", kInf, 200)}),
       {.kind = "window", .id = 7},
       "READY 2x400@30 audio=0\n",
       2,
       400,
       30},
      {"window width 1e300",
       windowsAndDisplay({fake::makeWindow(7, "w", 1e300, 200)}),
       {.kind = "window", .id = 7},
       "READY 2x400@30 audio=0\n",
       2,
       400,
       30},
      {"display width whose double overflows",
       displays({fake::makeDisplay(1, kMax, 1080)}),
       {},
       "READY 2x720@30 audio=0\n",
       2,
       720,
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each case, since a StreamRun serves one command: its standard input is closed
    // and its records of streams and exits are never reset.
    StreamRun run;
    c.content(*run.capture.content);
    ASSERT_TRUE(run.runToEnd(c.args));
    EXPECT_EQ(run.errText(), c.ready);
    EXPECT_TRUE(run.exits().empty());
    auto stream = run.onlyStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->settings.width, c.width);
    EXPECT_EQ(stream->settings.height, c.height);
    // The frame interval is the fraction 1/rate of a second: a request for 240 frames is clamped
    // to 60 and gives 1/60.
    EXPECT_EQ(stream->settings.minimumFrameInterval.value, 1);
    EXPECT_EQ(stream->settings.minimumFrameInterval.timescale, c.rate);
    // Standard input was at end of file from the start: the stream still
    // started, then was stopped at once.
    EXPECT_TRUE(stream->started());
    EXPECT_EQ(stream->stopCalls(), 1);
  }
}

TEST(StreamCommandTest, ConfiguresTheStreamInOrder) {
  // Both settings expect the same ten calls. The sample rate, channel count and exclusion of the
  // own process are set even when audio is off, and only the value given to setCapturesAudio
  // differs.
  for (bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "audio on" : "audio off");
    StreamRun run;
    displays({fake::makeDisplay(1, 1920, 1080)})(*run.capture.content);
    ASSERT_TRUE(run.runToEnd({.audio = audio}));

    auto configs = run.capture.configurations();
    ASSERT_EQ(configs.size(), 1u);
    const std::vector<std::string> order = {"setWidth",
                                            "setHeight",
                                            "setMinimumFrameInterval",
                                            "setPixelFormat",
                                            "setShowsCursor",
                                            "setQueueDepth",
                                            "setCapturesAudio",
                                            "setSampleRate",
                                            "setChannelCount",
                                            "setExcludesCurrentProcessAudio"};
    // Comparing the recorded calls as a sequence catches a setter that is missing, repeated or
    // moved, which the final values below would not show.
    EXPECT_EQ(configs[0]->calls, order);
    const auto& s = configs[0]->settings();
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 720);
    EXPECT_EQ(s.minimumFrameInterval.value, 1);
    EXPECT_EQ(s.minimumFrameInterval.timescale, 30);
    EXPECT_EQ(s.pixelFormat, platform::kPixelFormat32BGRA);
    EXPECT_TRUE(s.showsCursor);
    EXPECT_EQ(s.queueDepth, 3);
    EXPECT_EQ(s.capturesAudio, audio);
    EXPECT_EQ(s.sampleRate, 48000);
    EXPECT_EQ(s.channelCount, 2);
    EXPECT_TRUE(s.excludesCurrentProcessAudio);

    // Content with desktop windows and off-screen windows.
    auto requests = run.capture.contentRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].excludingDesktopWindows);
    EXPECT_FALSE(requests[0].onScreenWindowsOnly);
    EXPECT_EQ(run.capture.requestCalls.load(), 0);

    // One output for the screen on the video queue; the audio output and its
    // queue only when audio is on. The output is also the stream's delegate.
    auto stream = run.onlyStream();
    ASSERT_NE(stream, nullptr);
    auto outputs = stream->outputs();
    ASSERT_EQ(outputs.size(), audio ? 2u : 1u);
    EXPECT_EQ(outputs[0].type, StreamOutputType::screen);
    EXPECT_EQ(outputs[0].queue->label(), "vesk.capture.video");
    EXPECT_EQ(outputs[0].queue->priority(), exec::Priority::userInteractive);
    // The output and the delegate are held through different interface types, so both are cast to
    // CaptureOutput before their addresses are compared. Equal pointers show that one object plays
    // both parts.
    auto* handler = dynamic_cast<CaptureOutput*>(outputs[0].output.get());
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(dynamic_cast<CaptureOutput*>(stream->delegate.get()), handler);
    if (audio) {
      EXPECT_EQ(outputs[1].type, StreamOutputType::audio);
      EXPECT_EQ(outputs[1].queue->label(), "vesk.capture.audio");
      EXPECT_EQ(outputs[1].queue->priority(), exec::Priority::userInteractive);
      // Video and audio go to the same output object but through two different queues, so a slow
      // video frame does not hold up the audio blocks behind it. The output must therefore expect
      // calls from both queues at once.
      EXPECT_EQ(outputs[1].output, outputs[0].output);
      EXPECT_NE(outputs[1].queue, outputs[0].queue);
    }
  }
}

// Shows how the two kinds differ in strictness. A display id that matches nothing falls back to
// the first display, while a window has to match by id. The kind is compared exactly, and anything
// but "window" means a display.
TEST(StreamCommandTest, ResolvesTheTarget) {
  // Shared by all the cases, as nothing in a run changes it. Its last arguments give it a layer
  // and make it off-screen, so finding it shows that the command does not filter such windows out.
  auto offScreen = fake::makeWindow(9, std::nullopt, 640, 480, std::nullopt, 25, false);
  struct Case {
    const char* name;
    StreamArgs args;
    // Only whether this holds a value decides which branch of the checks runs; the id that is
    // compared is the one in expected.
    std::optional<std::uint32_t> display;  // else: a window
    std::uint32_t expected;
    bool displaysWithheld = false;  // the content has no display, and says why
  };
  // The displays are 2 and 3, so an expected 2 means the fallback to the first one. An id of 2^32
  // + 3 would become 3 if it were cut to 32 bits and would then wrongly match display 3. "Window"
  // with id 5 gives display 2 although a window 5 exists, which shows that the kind is
  // case-sensitive.
  const Case cases[] = {
      {"display by id", {.kind = "display", .id = 3}, 3u, 3},
      {"display id matching none: the first", {.kind = "display", .id = 99}, 2u, 2},
      {"id 0 matching none: the first", {.kind = "display", .id = 0}, 2u, 2},
      {"id of 2^32 + 3 is not display 3", {.kind = "display", .id = (1ull << 32) + 3}, 2u, 2},
      {"any other kind is a display", {.kind = "screen", .id = 3}, 3u, 3},
      {"Window with a capital W is a display", {.kind = "Window", .id = 5}, 2u, 2},
      {"window by id", {.kind = "window", .id = 5}, std::nullopt, 5},
      {"the first of two windows with that id", {.kind = "window", .id = 6}, std::nullopt, 6},
      {"an off-screen window with a layer", {.kind = "window", .id = 9}, std::nullopt, 9},
      {"a window when the displays are withheld", {.kind = "window", .id = 5}, std::nullopt, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRun run;
    // Kept in a variable so that the check below can compare pointers: two windows have id 6, and
    // the id alone cannot tell which one was chosen.
    auto first6 = fake::makeWindow(6, "first", 100, 100);
    if (c.displaysWithheld) {
      run.capture.content->displaysWithheld = "an Xwayland screen";
    } else {
      run.capture.content->displays = {fake::makeDisplay(2, 1920, 1080), fake::makeDisplay(3, 1280, 800)};
    }
    run.capture.content->windows = {fake::makeWindow(5, "a", 800, 600), first6, fake::makeWindow(6, "second", 50, 50),
                                    offScreen};
    ASSERT_TRUE(run.runToEnd(c.args));
    EXPECT_TRUE(run.exits().empty());
    auto filter = run.filter();
    ASSERT_NE(filter, nullptr);
    if (c.display) {
      ASSERT_NE(filter->display, nullptr);
      EXPECT_EQ(filter->window, nullptr);
      EXPECT_EQ(filter->display->displayID, c.expected);
      EXPECT_EQ(filter->excludedWindows, 0u);
    } else {
      ASSERT_NE(filter->window, nullptr);
      EXPECT_EQ(filter->display, nullptr);
      EXPECT_EQ(filter->window->windowID, c.expected);
      // Equality of the pointers proves that the earlier of the two windows in the list wins.
      if (c.expected == 6) {
        EXPECT_EQ(filter->window, first6);
      }
    }
  }
}

// Each failure before READY gives one line on standard error and one exit status: 3 when
// permission is refused, 4 when the target is not found and 5 for other capture errors. The cases
// follow the command's own order, from the permission through the content and the outputs to the
// start.
TEST(StreamCommandTest, FailuresBeforeReadyWriteOneLineAndExit) {
  const platform::Error error{"The operation could not be completed"};
  struct Case {
    const char* name;
    std::function<void(fake::FakeCaptureService&)> script;
    StreamArgs args;
    std::string line;
    int status;
    // Tells failures after the stream object was created from those before it. It also separates
    // the two ways to status 3: refused in advance, or refused when the start asks.
    bool streamMade = false;
    // The start was asked for and failed: the stream is stopped before the
    // exit, so the capture's thread that tried it is ended.
    bool startFailed = false;
  };
  // The window id 2^32 + 5 must not be cut to 5, which exists. With the displays withheld, a
  // display request reports the reason with status 5, but an absent window is still
  // window_not_found. In the last case the line break becomes a space, so text from the service
  // cannot put a READY line of its own on standard error, where a host reads the status line by
  // line.
  const Case cases[] = {
      {"no permission", [](auto& s) { s.permission = false; }, {}, "permission_denied\n", 3},
      {"content error",
       [&](auto& s) { s.contentError = error; },
       {},
       "capture_error: The operation could not be completed\n",
       5},
      {"no window with that id", [](auto&) {}, {.kind = "window", .id = 8}, "window_not_found\n", 4},
      {"no window at all",
       [](auto& s) { s.content->windows.clear(); },
       {.kind = "window", .id = 5},
       "window_not_found\n",
       4},
      {"window id beyond 32 bits", [](auto&) {}, {.kind = "window", .id = (1ull << 32) + 5}, "window_not_found\n", 4},
      {"no display at all", [](auto& s) { s.content->displays.clear(); }, {}, "display_not_found\n", 4},
      {"displays withheld with a reason",
       [](auto& s) {
         s.content->displays.clear();
         s.content->displaysWithheld = "an Xwayland screen";
       },
       {.kind = "display", .id = 1},
       "capture_error: an Xwayland screen\n",
       5},
      {"a window of withheld displays' content that is not there",
       [](auto& s) {
         s.content->displays.clear();
         s.content->displaysWithheld = "an Xwayland screen";
       },
       {.kind = "window", .id = 8},
       "window_not_found\n",
       4},
      {"screen output cannot be added",
       [&](auto& s) { s.addScreenOutputError = error; },
       {},
       "capture_error: The operation could not be completed\n",
       5,
       true},
      {"audio output cannot be added",
       [&](auto& s) { s.addAudioOutputError = platform::Error{"no audio"}; },
       {.audio = true},
       "capture_error: no audio\n",
       5,
       true},
      {"capture cannot start",
       [&](auto& s) { s.startError = platform::Error{"start failed"}; },
       {},
       "capture_error: start failed\n",
       5,
       true,
       true},
      {"the user refuses when the start asks",
       [&](auto& s) {
         s.startError = platform::Error{"the dialog was dismissed", true};
       },
       {},
       "permission_denied\n",
       3,
       true,
       true},
      // One status line per failure, whatever the service's text holds.
      {"description with a line break",
       [&](auto& s) { s.contentError = platform::Error{"bad\nREADY 1280x720@30 audio=0"}; },
       {},
       "capture_error: bad READY 1280x720@30 audio=0\n",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRun run;
    // The usual content goes in first and the case's script runs after it, so a script can clear
    // or replace what it needs to be absent.
    run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
    run.capture.content->windows = {fake::makeWindow(5, "a", 800, 600)};
    c.script(run.capture);
    run.start(c.args);  // standard input stays open: no stop is asked for
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.errText(), c.line);
    // A list of exactly one status: the recording exit returns, so a command that carried on into
    // another failure would add a second one.
    EXPECT_EQ(run.exits(), std::vector<int>{c.status});
    // Standard output carries packets only, so a failed set-up must leave it empty.
    EXPECT_EQ(testing::pendingBytes(run.out().read.get()), 0);
    EXPECT_EQ(run.capture.streams().size(), c.streamMade ? 1u : 0u);
    for (const auto& s : run.capture.streams()) {
      EXPECT_FALSE(s->started());
      // A stream whose outputs could not be added was never asked to start and gets no stop. One
      // whose start failed gets exactly one.
      EXPECT_EQ(s->stopCalls(), c.startFailed ? 1 : 0);
    }
    // With the permission refused in advance the content is not even asked for. A refusal at the
    // start also ends with status 3, but by then the content has been requested once, which is why
    // streamMade is part of the condition.
    EXPECT_EQ(run.capture.contentRequests().size(), c.status == 3 && !c.streamMade ? 0u : 1u);
    EXPECT_EQ(run.capture.requestCalls.load(), 0);  // never prompts
  }
}

TEST(StreamCommandTest, WithoutAudioAnAudioOutputFailureDoesNotMatter) {
  StreamRun run;
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  // The error would fail the run if an audio output were added. With audio off the command does
  // not try, so the scripted error is never met.
  run.capture.addAudioOutputError = platform::Error{"no audio"};
  ASSERT_TRUE(run.runToEnd({.audio = false}));
  EXPECT_EQ(run.errText(), "READY 1280x720@30 audio=0\n");
  EXPECT_TRUE(run.exits().empty());
}

// Opening the audio capture (it waits for the audio server) and the stop (it
// waits for the capture thread) block: they run on blocking threads, never
// on the coroutine pool, which they would hold up.
TEST(StreamCommandTest, TheCallsThatBlockRunOffTheCoroutinePool) {
  StreamRun run;
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  // The callbacks run on threads of the runtime or the service, so the list they write to needs a
  // lock.
  std::mutex mutex;
  std::vector<std::string> onPool;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    // running_in_this_thread is true just on the pool's own threads, so a call made from a
    // blocking thread adds nothing to the list.
    if (run.runtime().pool().running_in_this_thread()) onPool.push_back(what);
  };
  std::atomic<int> audioAdds{0};
  std::atomic<int> stops{0};
  run.capture.onAddStreamOutput = [&](StreamOutputType type) {
    // The hook is called for the screen output too, which is not under test here.
    if (type != StreamOutputType::audio) return;
    ++audioAdds;
    note("adding the audio output");
  };
  run.capture.onStopCapture = [&] {
    ++stops;
    note("stopping");
  };
  ASSERT_TRUE(run.runToEnd({.audio = true}));
  EXPECT_EQ(run.errText(), "READY 1280x720@30 audio=1\n");
  // These two counts show that the hooks really ran. Without them an empty onPool could also mean
  // that nothing was observed.
  EXPECT_EQ(audioAdds.load(), 1);
  EXPECT_EQ(stops.load(), 1);
  std::lock_guard lock(mutex);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(onPool.empty()) << "on a coroutine thread: " << onPool.front();
}

TEST(StreamCommandTest, StopErrorIsIgnored) {
  StreamRun run;
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  // The stop is the last step and the stream is ending anyway: its failure adds no line after
  // READY and leads to no exit status.
  run.capture.stopError = platform::Error{"stop failed"};
  ASSERT_TRUE(run.runToEnd({}));
  EXPECT_EQ(run.errText(), "READY 1280x720@30 audio=0\n");
  EXPECT_TRUE(run.exits().empty());
  EXPECT_EQ(run.onlyStream()->stopCalls(), 1);
}

TEST(StreamCommandTest, StandardInputThatIsNotOpenStopsLikeEndOfFile) {
  // Confirms the precondition first: F_GETFD fails on a number that is not an open descriptor.
  ASSERT_EQ(::fcntl(kNeverOpenFd, F_GETFD), -1);
  StreamRun run;
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  // The pipe's write end stays open in this run, so end of file cannot be what stops the command.
  // The stop can only come from the failed read of this descriptor.
  run.io().stdinFd = kNeverOpenFd;
  run.start({});
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.errText(), "READY 1280x720@30 audio=0\n");
  EXPECT_TRUE(run.exits().empty());
  EXPECT_EQ(run.onlyStream()->stopCalls(), 1);
}

// Follows one frame and one audio block through to the packets a host would read, and shows that
// only end of file on standard input, not data, ends the run.
TEST(StreamCommandTest, PacketsReachStandardOutputAndInputBytesDoNotStop) {
  StreamRun run;
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  run.start({.audio = true});
  auto stream = run.capture.waitForStartedStream();
  ASSERT_NE(stream, nullptr);

  // The host writes to standard input: the watcher reads and ignores it.
  const char bytes[] = "keep going\n";
  // One less than the array's size leaves out the terminating zero, so 11 bytes are written.
  ASSERT_EQ(::write(run.in().write.get(), bytes, sizeof bytes - 1), static_cast<ssize_t>(sizeof bytes - 1));
  while (testing::pendingBytes(run.in().read.get()) > 0) std::this_thread::yield();

  // Nothing else is on the pipe at this point, because the timestamps and statistics are off by
  // default. The next packet read has to be this frame.
  ASSERT_TRUE(stream->deliver(StreamOutputType::screen, fake::makeScreenBuffer(ScreenShape::complete, 1280, 720)));
  auto video = testing::readPacket(run.out().read.get());
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->kind, 1);
  auto jpeg = fake::decodeFakeJpeg(video->payload.data(), video->payload.size());
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->width, 1280);
  EXPECT_DOUBLE_EQ(jpeg->quality, 0.72);

  ASSERT_TRUE(stream->deliver(StreamOutputType::audio, fake::makeAudioBuffer(480, 2, true)));
  auto audio = testing::readPacket(run.out().read.get());
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->kind, 2);
  // 480 frames of 2 channels at 4 bytes per sample make 3840 bytes.
  EXPECT_EQ(audio->payload.size(), 3840u);

  // Checked after both packets have arrived, so the input bytes and the traffic have had their
  // chance to stop the run wrongly.
  EXPECT_TRUE(run.stillRunning());
  EXPECT_EQ(stream->stopCalls(), 0);

  run.in().write.close();
  ASSERT_TRUE(run.finished());
  stream->drain();
  EXPECT_EQ(run.errText(), "READY 1280x720@30 audio=1\n");
  EXPECT_TRUE(run.exits().empty());
  EXPECT_EQ(stream->stopCalls(), 1);
}

TEST(StreamCommandTest, ClosedStandardOutputStopsAtTheNextPacket) {
  // The process setting main makes for both commands: a write to the closed
  // pipe fails instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  StreamRun run;
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  run.start({});
  auto stream = run.capture.waitForStartedStream();
  ASSERT_NE(stream, nullptr);

  // The command is not told of this. It can learn of it only from a write that fails, which is why
  // the idle buffer below leaves it running.
  run.out().read.close();
  // A buffer that makes no packet does not notice the closed output.
  ASSERT_TRUE(stream->deliver(StreamOutputType::screen, fake::makeScreenBuffer(ScreenShape::idle)));
  stream->drain();
  EXPECT_TRUE(run.stillRunning());

  ASSERT_TRUE(stream->deliver(StreamOutputType::screen, fake::makeScreenBuffer(ScreenShape::complete)));
  ASSERT_TRUE(run.finished());  // standard input is still open
  stream->drain();
  // A host that has gone away counts as a normal end: no error line and no exit status, just as
  // for end of file on standard input.
  EXPECT_EQ(run.errText(), "READY 1280x720@30 audio=0\n");
  EXPECT_TRUE(run.exits().empty());
  EXPECT_EQ(stream->stopCalls(), 1);
}

// Uses a value the reader does not accept. The error is kept in the extensions and reported by the
// command, in the same form and with the same status 5 as a capture error.
TEST(StreamCommandTest, AVariableItCannotFollowFailsTheSetUpFirst) {
  StreamRun run(cli::readExtensions(std::vector<const char*>{"VESK_CAPTURE_TIMESTAMPS=true"}));
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  run.start({});
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.errText(), "capture_error: VESK_CAPTURE_TIMESTAMPS: \"true\" is not 0 or 1\n");
  EXPECT_EQ(run.exits(), std::vector<int>{5});
  EXPECT_EQ(testing::pendingBytes(run.out().read.get()), 0);
  // No content request and no stream: the variables are checked before the capture service is
  // asked for anything.
  EXPECT_TRUE(run.capture.contentRequests().empty());
  EXPECT_TRUE(run.capture.streams().empty());
}

TEST(StreamCommandTest, TheAudioSelectionReachesTheStreamsConfiguration) {
  StreamRun run(cli::readExtensions(std::vector<const char*>{"VESK_CAPTURE_AUDIO=exclude:4242,17"}));
  displays({fake::makeDisplay(1, 1920, 1080)})(*run.capture.content);
  ASSERT_TRUE(run.runToEnd({.audio = true}));
  const auto configs = run.capture.configurations();
  ASSERT_EQ(configs.size(), 1u);
  // The ids keep the order in which the variable lists them, 4242 before 17, so the comparison
  // depends on that order.
  EXPECT_EQ(configs[0]->settings().audioSelection,
            (base::AudioSelection{base::AudioSelection::Mode::exclude, {4242, 17}}));

  // An empty list after "only:" is refused instead of being taken as a selection of no process.
  // This needs a second StreamRun, since the extensions are fixed when a run is constructed.
  StreamRun bad(cli::readExtensions(std::vector<const char*>{"VESK_CAPTURE_AUDIO=only:"}));
  bad.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  bad.start({.audio = true});
  ASSERT_TRUE(bad.finished());
  EXPECT_EQ(bad.errText(), "capture_error: VESK_CAPTURE_AUDIO: \"only:\" names no process id\n");
  EXPECT_EQ(bad.exits(), std::vector<int>{5});
  EXPECT_TRUE(bad.capture.streams().empty());
}

// Puts the first byte in the lowest place: {0x02, 0x01} gives 0x0102, or 258. A shorter input
// counts as if filled up with zeros, so callers that care about the length check it separately.
// Each byte is widened before the shift, because a shift of 32 or more on a promoted int is
// undefined.
std::uint64_t littleEndian64(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

// Delivers a frame and an audio block with the given capture times (none:
// the buffer cannot tell) and returns every byte written to standard output.
std::vector<std::uint8_t> streamTwoBuffers(base::Extensions extensions, std::optional<std::int64_t> frameTime,
                                           std::optional<std::int64_t> audioTime) {
  StreamRun run(std::move(extensions));
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  run.start({.audio = true});
  auto stream = run.capture.waitForStartedStream();
  // The function returns a value, so it cannot use a fatal assertion. It reports the failure and
  // returns no bytes, which the caller's packet checks then turn down.
  EXPECT_NE(stream, nullptr);
  if (!stream) return {};
  auto frame = fake::makeScreenBuffer(ScreenShape::complete, 1280, 720);
  frame->presentationTime = frameTime;
  auto audio = fake::makeAudioBuffer(480, 2, false);
  audio->presentationTime = audioTime;
  EXPECT_TRUE(stream->deliver(StreamOutputType::screen, frame));
  // Frames and audio blocks go through separate queues and could reach the pipe in either order.
  // Draining after the frame puts its packets first, and the tests that index into the packets
  // rely on that.
  stream->drain();
  EXPECT_TRUE(stream->deliver(StreamOutputType::audio, audio));
  stream->drain();
  run.in().write.close();
  EXPECT_TRUE(run.finished());
  // readToEnd sees the end only when no write end is left open, and this process holds one. It may
  // be closed only after the run has finished, or the command would still be writing to it.
  // Nothing is read until then, so both buffers' packets have to fit in the pipe.
  run.out().write.close();
  return testing::readToEnd(run.out().read.get());
}

TEST(StreamCommandTest, WithTimestampsEveryPacketFollowsItsCaptureTime) {
  const auto bytes = streamTwoBuffers(cli::readExtensions(std::vector<const char*>{"VESK_CAPTURE_TIMESTAMPS=1"}),
                                      1234567890123, 1234567890456);
  const auto packets = testing::splitPackets(bytes);
  ASSERT_TRUE(packets.has_value());
  // Two buffers give four packets, each capture time directly before the packet it belongs to:
  // kinds 3, 1, 3, 2. The times passed in come back unchanged.
  ASSERT_EQ(packets->size(), 4u);
  EXPECT_EQ((*packets)[0].kind, 3);
  ASSERT_EQ((*packets)[0].payload.size(), 8u);
  EXPECT_EQ(littleEndian64((*packets)[0].payload), 1234567890123u);
  EXPECT_EQ((*packets)[1].kind, 1);
  EXPECT_EQ((*packets)[2].kind, 3);
  EXPECT_EQ(littleEndian64((*packets)[2].payload), 1234567890456u);
  EXPECT_EQ((*packets)[3].kind, 2);
  EXPECT_EQ((*packets)[3].payload.size(), 3840u);
}

TEST(StreamCommandTest, ABufferWithoutACaptureTimeIsStampedWhenItArrives) {
  // The readings before and after enclose the whole run. A stamp taken from the same clock on
  // arrival has to lie between them, while a missing time sent as 0 would fall below the first.
  const auto before = static_cast<std::uint64_t>(base::monotonicMicros());
  const auto bytes = streamTwoBuffers(cli::readExtensions(std::vector<const char*>{"VESK_CAPTURE_TIMESTAMPS=1"}),
                                      std::nullopt, std::nullopt);
  const auto after = static_cast<std::uint64_t>(base::monotonicMicros());
  const auto packets = testing::splitPackets(bytes);
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 4u);
  for (std::size_t i : {0u, 2u}) {
    ASSERT_EQ((*packets)[i].kind, 3);
    EXPECT_GE(littleEndian64((*packets)[i].payload), before);
    EXPECT_LE(littleEndian64((*packets)[i].payload), after);
  }
  // The frame was drained before the audio block was delivered, so its stamp cannot be the later
  // one.
  EXPECT_LE(littleEndian64((*packets)[0].payload), littleEndian64((*packets)[2].payload));
}

// A host that sets no variable, or sets them to their defaults, gets the
// stream it always got: video and audio packets only, byte for byte the same.
TEST(StreamCommandTest, WithoutTimestampsTheStreamIsUnchanged) {
  // Both runs use the same fixed capture times, so a difference in the bytes can only come from
  // the variables. The buffers do carry times here, which shows that having one does not by itself
  // produce a timestamp packet.
  const auto none = streamTwoBuffers({}, 1234567890123, 1234567890456);
  const auto spelledOut =
      streamTwoBuffers(cli::readExtensions(std::vector<const char*>{
                           "VESK_CAPTURE_TIMESTAMPS=0", "VESK_CAPTURE_STATS=0", "VESK_CAPTURE_THUMBNAILS=1",
                           "VESK_CAPTURE_THUMBNAIL_SIZE=320x180", "VESK_CAPTURE_AUDIO=system", "VESK_CAPTURE_PATH=/x"}),
                       1234567890123, 1234567890456);
  EXPECT_EQ(spelledOut, none);
  const auto packets = testing::splitPackets(none);
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 2u);
  EXPECT_EQ((*packets)[0].kind, 1);
  EXPECT_EQ((*packets)[1].kind, 2);
  EXPECT_EQ((*packets)[1].payload.size(), 3840u);
}

// Like littleEndian64 but starting at an offset, since a statistics payload holds several numbers
// one after another. Bytes past the end count as zero.
std::uint32_t littleEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i) v |= std::uint32_t{bytes[at + i]} << (8 * i);
  return v;
}

// The fields of the statistics packets read so far, added up.
struct StatisticsSums {
  std::vector<std::uint32_t> periods;
  std::uint64_t fields[7] = {};  // framesSent ... audioFramesDropped

  // A payload is eight 32-bit numbers: the period in milliseconds at offset 0, then the seven
  // counts at offsets 4 to 28, 32 bytes in all. The size assertion returns from this function
  // only, so after a wrong size the sums stay as they were and the caller goes on.
  void add(const testing::Packet& p) {
    ASSERT_EQ(p.payload.size(), 32u);
    periods.push_back(littleEndian32(p.payload, 0));
    for (std::size_t i = 0; i < 7; ++i) fields[i] += littleEndian32(p.payload, 4 * (i + 1));
  }
  std::vector<std::uint64_t> all() const { return {std::begin(fields), std::end(fields)}; }
};

// Turns the statistics on through the variable but sets the period directly in the result, so that
// tests need not wait for the normal one. Further variables go in through more.
base::Extensions statisticsEvery(std::chrono::milliseconds period, std::vector<const char*> more = {}) {
  more.push_back("VESK_CAPTURE_STATS=1");
  base::Extensions e = cli::readExtensions(more);
  e.statisticsPeriod = period;
  return e;
}

// Reads packets until the statistics packets add up to `want` (or the
// deadline), adding the other packets' kinds to `kinds`.
bool readStatisticsUntil(int fd, StatisticsSums& sums, const std::vector<std::uint64_t>& want,
                         std::vector<std::uint8_t>& kinds) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Sums are compared after each packet, so the exact match is seen as soon as it is reached.
  // Counts only grow, so one counted twice overshoots and the wait ends at the deadline with
  // false. The deadline is looked at between packets, not during a read.
  while (sums.all() != want && std::chrono::steady_clock::now() < deadline) {
    const auto p = testing::readPacket(fd);
    if (!p) return false;
    kinds.push_back(p->kind);
    if (p->kind == 4) sums.add(*p);
  }
  return sums.all() == want;
}

// With VESK_CAPTURE_STATS=1 a statistics packet comes every period, with
// what was sent and what the stream and the output let go since the last:
// counts that do not change add nothing, so they are differences, not
// totals.
TEST(StreamCommandTest, WithStatisticsEveryPeriodSaysWhatWasSentAndDropped) {
  StreamRun run(statisticsEvery(50ms));
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  // A frame written before the start completes (before READY) counts too.
  run.capture.onStreamStarted = [](fake::FakeStream& s) {
    s.deliver(StreamOutputType::screen, fake::makeScreenBuffer(ScreenShape::complete, 1280, 720));
    s.drain();
  };
  run.start({.audio = true});
  auto stream = run.capture.waitForStartedStream();
  ASSERT_NE(stream, nullptr);
  // The first of the three frames below fails to encode and counts as dropped. The other two and
  // the one delivered during the start make the 3 frames sent.
  run.codecs.failNextFrameEncodes = 1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stream->deliver(StreamOutputType::screen, fake::makeScreenBuffer(ScreenShape::complete, 1280, 720)));
    stream->drain();
  }
  ASSERT_TRUE(stream->deliver(StreamOutputType::audio, fake::makeAudioBuffer(480, 2, true)));
  stream->drain();
  stream->setStatistics(
      {.framesSkipped = 5, .audioBlocksDropped = 3, .audioBlocksDroppedAhead = 2, .audioFramesDropped = 2400});

  StatisticsSums sums;
  std::vector<std::uint8_t> kinds;
  const auto started = std::chrono::steady_clock::now();
  // framesSent, framesSkipped, framesDropped (the failed encode), audioBlocksSent,
  // audioBlocksDropped, audioBlocksDroppedAhead, audioFramesDropped.
  ASSERT_TRUE(readStatisticsUntil(run.out().read.get(), sums, {3, 5, 1, 1, 3, 2, 2400}, kinds))
      << ::testing::PrintToString(sums.all());
  // Only framesSkipped changes, from 5 to 12, so the next packets must add 7. If they carried
  // totals instead, the sum would pass 12 and never match.
  stream->setStatistics(
      {.framesSkipped = 12, .audioBlocksDropped = 3, .audioBlocksDroppedAhead = 2, .audioFramesDropped = 2400});
  ASSERT_TRUE(readStatisticsUntil(run.out().read.get(), sums, {3, 12, 1, 1, 3, 2, 2400}, kinds))
      << ::testing::PrintToString(sums.all());
  // Three more periods without a change add nothing.
  for (int i = 0; i < 3; ++i) {
    const auto p = testing::readPacket(run.out().read.get());
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->kind, 4);
    sums.add(*p);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(sums.all(), (std::vector<std::uint64_t>{3, 12, 1, 1, 3, 2, 2400}));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 1), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 2), 1);
  // Each covers about a period, and together no more than the time they took.
  std::uint64_t covered = 0;
  for (const std::uint32_t ms : sums.periods) {
    // A little below the 50 ms period to allow for rounding and timer jitter, and far above it at
    // the other end for a busy machine.
    EXPECT_GE(ms, 40u);
    EXPECT_LE(ms, 1000u);
    covered += ms;
  }
  // The clock here was started after the stream, so the first period may reach back to before it.
  // The 200 ms allow for that; periods that overlapped would add up to much more.
  EXPECT_LE(covered, static_cast<std::uint64_t>(took.count()) + 200u);
  EXPECT_GE(stream->statisticsCalls(), static_cast<int>(sums.periods.size()));

  run.in().write.close();
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.errText(), "READY 1280x720@30 audio=1\n");
  EXPECT_TRUE(run.exits().empty());
}

// Without VESK_CAPTURE_STATS (or with 0) no statistics packet ever comes,
// however many periods the stream runs.
TEST(StreamCommandTest, WithoutStatisticsNoPacketOfCountsComes) {
  for (const bool spelledOut : {false, true}) {
    SCOPED_TRACE(spelledOut);
    base::Extensions e =
        spelledOut ? cli::readExtensions(std::vector<const char*>{"VESK_CAPTURE_STATS=0"}) : base::Extensions{};
    // A short period, so that the wait of 150 ms below would have room for some 15 packets if the
    // statistics were wrongly on.
    e.statisticsPeriod = 10ms;
    StreamRun run(e);
    run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
    run.start({});
    auto stream = run.capture.waitForStartedStream();
    ASSERT_NE(stream, nullptr);
    while (run.errText().empty()) std::this_thread::yield();
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(stream->deliver(StreamOutputType::screen, fake::makeScreenBuffer(ScreenShape::complete)));
    stream->drain();
    run.in().write.close();
    ASSERT_TRUE(run.finished());
    run.out().write.close();
    const auto packets = testing::splitPackets(testing::readToEnd(run.out().read.get()));
    ASSERT_TRUE(packets.has_value());
    // The single packet is the frame delivered after the wait. It shows that the output was
    // working, so the missing statistics are not due to a dead stream.
    ASSERT_EQ(packets->size(), 1u);
    EXPECT_EQ((*packets)[0].kind, 1);
    EXPECT_EQ(stream->statisticsCalls(), 0);
  }
}

// With timestamps too, a statistics packet follows a timestamp packet like
// every other packet: the time its counts were taken.
TEST(StreamCommandTest, WithTimestampsTheStatisticsAreTimedToo) {
  StreamRun run(statisticsEvery(30ms, {"VESK_CAPTURE_TIMESTAMPS=1"}));
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  run.start({});
  auto stream = run.capture.waitForStartedStream();
  ASSERT_NE(stream, nullptr);
  const auto before = static_cast<std::uint64_t>(base::monotonicMicros());
  // No buffer is delivered in this run, so standard output holds only pairs of a timestamp and its
  // statistics, and reading two packets at a time stays in step. The second round shows that later
  // packets are timed too.
  for (int i = 0; i < 2; ++i) {
    const auto stamp = testing::readPacket(run.out().read.get());
    const auto counts = testing::readPacket(run.out().read.get());
    ASSERT_TRUE(stamp && counts);
    ASSERT_EQ(stamp->kind, 3);
    EXPECT_GE(littleEndian64(stamp->payload), before);
    EXPECT_LE(littleEndian64(stamp->payload), static_cast<std::uint64_t>(base::monotonicMicros()));
    EXPECT_EQ(counts->kind, 4);
    EXPECT_EQ(counts->payload.size(), 32u);
  }
  run.in().write.close();
  ASSERT_TRUE(run.finished());
}

TEST(StreamCommandTest, StopFromTheServiceEndsTheStreamNormally) {
  StreamRun run;
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  run.start({});
  auto stream = run.capture.waitForStartedStream();
  ASSERT_NE(stream, nullptr);
  // The service's stop comes once the stream is announced.
  while (run.errText().empty()) std::this_thread::yield();
  stream->stopWithError("The display was disconnected");
  ASSERT_TRUE(run.finished());
  // The service's reason goes on a line of its own after READY, but the run counts as a normal
  // end: no exit status is recorded.
  EXPECT_EQ(run.errText(), "READY 1280x720@30 audio=0\nvesk-capture stopped: The display was disconnected\n");
  EXPECT_TRUE(run.exits().empty());
  EXPECT_EQ(stream->stopCalls(), 1);
}

// A stop while the start waits for a person (the system's dialog) gives
// the start up: the command ends at once, as for a stop, with nothing said
// (the capture never ran, so no READY) and nothing to stop.
TEST(StreamCommandTest, AStopWhileTheStartWaitsGivesItUpAndEndsQuietly) {
  StreamRun run;
  run.capture.content->displays = {fake::makeDisplay(1, 1920, 1080)};
  // Makes the fake's start stay pending until it is cancelled, in place of a person who has not
  // answered yet.
  run.capture.startWaitsForCancel = true;
  run.start({});
  std::shared_ptr<fake::FakeStream> stream;
  // Polls for up to 5 seconds, 500 rounds of 10 ms, until the stream exists and its start is
  // pending. Closing standard input earlier would test a stop before the start and not during it.
  for (int i = 0; i < 500 && !(stream && stream->startPending()); ++i) {
    std::this_thread::sleep_for(10ms);
    const auto streams = run.capture.streams();
    if (!streams.empty()) stream = streams.front();
  }
  ASSERT_TRUE(stream && stream->startPending());
  // Gives a command that does not wait for the start time to show itself by returning or by
  // cancelling early.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(run.stillRunning()) << "the start must wait until it is given up";
  EXPECT_EQ(stream->cancelStartCalls(), 0);
  run.in().write.close();
  // A shorter limit than the usual 10 seconds, as the command has to end promptly and not when
  // some longer timeout runs out.
  ASSERT_TRUE(run.finished(2s));
  EXPECT_EQ(run.errText(), "");
  EXPECT_TRUE(run.exits().empty());
  EXPECT_EQ(stream->cancelStartCalls(), 1);
  // Stopped like a start that failed, so that the thread that tried it ends.
  EXPECT_EQ(stream->stopCalls(), 1);
}

}  // namespace
}  // namespace vesk::stream
