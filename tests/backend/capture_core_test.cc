// The shared capture core of the threaded Linux backends, with a scripted
// source: the pacing every backend gets (a frame time is skipped while the
// last frame waits on its queue, a busy output is looked at again soon,
// notYet retries on the source's next event), the pixels images are drawn
// into, the pace at which audio is let through, the settings a stream
// accepts, and when an audio output may be added.

#include "platform/capture_core/capture_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/capture_core/audio_source.h"
#include "platform/pulse/pulse_audio_source.h"
#include "pulse_server.h"

namespace vesk::platform::capture_core {
namespace {

using namespace std::chrono_literals;

// A source that makes a complete frame at every frame time and counts them.
class CountingSource final : public CaptureSource {
 public:
  explicit CountingSource(std::shared_ptr<std::atomic<int>> produced) : produced_(std::move(produced)) {}
  std::optional<Error> start(StreamCore&) override { return std::nullopt; }
  std::optional<Error> service() override { return std::nullopt; }
  FrameKind produce(const FrameTarget&) override {
    produced_->fetch_add(1);
    return FrameKind::complete;
  }
  std::optional<Error> wait(Clock::time_point deadline, int, bool*) override {
    std::this_thread::sleep_until(deadline);
    return std::nullopt;
  }
  void finish() override {}

 private:
  std::shared_ptr<std::atomic<int>> produced_;
};

// An output whose first delivery blocks until released.
class BlockingOutput final : public StreamOutput {
 public:
  void didOutputSampleBuffer(Stream&, const std::shared_ptr<SampleBuffer>&, StreamOutputType) override {
    std::unique_lock lock(mutex_);
    ++deliveries_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool waitForFirst(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return deliveries_ > 0; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int deliveries_ = 0;
  bool released_ = false;
};

class NoDelegate final : public StreamDelegate {
 public:
  void didStopWithError(Stream&, const Error&) override {}
};

std::optional<Error> startAndWait(Stream& s) {
  std::promise<std::optional<Error>> done;
  auto f = done.get_future();
  s.startCapture([&done](std::optional<Error> e) { done.set_value(std::move(e)); });
  return f.get();
}

void stopAndWait(Stream& s) {
  std::promise<void> done;
  auto f = done.get_future();
  s.stopCapture([&done](std::optional<Error>) { done.set_value(); });
  f.wait();
}

// Starts a 64x32 stream of `source`, one frame time per `interval` and
// `queueDepth` buffers, delivering to `output` on a queue of its own.
void startCoreStream(MediaTime interval, std::int64_t queueDepth, std::unique_ptr<CaptureSource> source,
                     std::shared_ptr<StreamOutput> output, std::shared_ptr<Stream>* stream) {
  StreamConfiguration::Settings settings;
  settings.width = 64;
  settings.height = 32;
  settings.minimumFrameInterval = interval;
  settings.queueDepth = queueDepth;
  *stream = makeThreadedStream("test.core", settings, std::make_shared<NoDelegate>(), std::move(source),
                               std::make_shared<pulse::PulseAudioSource>());
  auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
  ASSERT_FALSE((*stream)->addStreamOutput(std::move(output), StreamOutputType::screen, queue));
  ASSERT_FALSE(startAndWait(**stream));
}
// With eight buffers free, an output stuck on its first frame gets exactly one
// more frame queued behind it: every later frame time is skipped instead of
// filling the pool with stale frames.
TEST(CaptureCore, AFrameTimeIsSkippedWhileTheLastFrameWaitsOnItsQueue) {
  auto produced = std::make_shared<std::atomic<int>>(0);
  auto output = std::make_shared<BlockingOutput>();
  std::shared_ptr<Stream> stream;
  ASSERT_NO_FATAL_FAILURE(
      startCoreStream(MediaTime{1, 60}, 8, std::make_unique<CountingSource>(produced), output, &stream));
  ASSERT_TRUE(output->waitForFirst(5s));
  std::this_thread::sleep_for(300ms);  // 18 frame times
  EXPECT_EQ(produced->load(), 2) << "frames were made while the last one still waited";
  // Held back from the third frame time on: one skipped frame an interval.
  const std::uint64_t skipped = stream->statistics().framesSkipped;
  EXPECT_GE(skipped, 14u);
  EXPECT_LE(skipped, 19u);
  EXPECT_EQ(stream->statistics().audioBlocksDropped, 0u);
  output->release();
  stopAndWait(*stream);
  EXPECT_LE(stream->statistics().framesSkipped, skipped + 1);
}

// An output slower than the frame interval (an encoder that takes 1.5 of
// them) delays every frame a little rather than skipping whole frame times:
// the delays add up into skipped frames, so that frames made and frames
// skipped together are the frame times of the run.
class SlowEncoder final : public StreamOutput {
 public:
  void didOutputSampleBuffer(Stream&, const std::shared_ptr<SampleBuffer>&, StreamOutputType) override {
    std::this_thread::sleep_for(25ms);
  }
};

TEST(CaptureCore, DelaysThatAddUpToFrameIntervalsCountAsSkippedFrames) {
  auto produced = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Stream> stream;
  EXPECT_EQ(makeThreadedStream("test.core", {}, std::make_shared<NoDelegate>(),
                               std::make_unique<CountingSource>(produced), std::make_shared<pulse::PulseAudioSource>())
                ->statistics(),
            StreamStatistics{});
  ASSERT_NO_FATAL_FAILURE(startCoreStream(MediaTime{1, 60}, 8, std::make_unique<CountingSource>(produced),
                                          std::make_shared<SlowEncoder>(), &stream));
  const auto start = Clock::now();
  std::this_thread::sleep_for(1500ms);
  const auto counts = stream->statistics();
  const int made = produced->load();
  const double frameTimes = std::chrono::duration<double>(Clock::now() - start).count() * 60;
  stopAndWait(*stream);
  EXPECT_LT(made, 75) << "the encoder cannot take more than 40 a second";
  // Some 30 frame times are put off behind the encoder; a capture thread
  // kept off the processor on a loaded machine takes fewer frame times than
  // the clock allows, but never counts more than passed.
  EXPECT_GE(counts.framesSkipped, 10u);
  EXPECT_LE(static_cast<double>(made) + static_cast<double>(counts.framesSkipped), frameTimes + 9.0)
      << made << " made, " << counts.framesSkipped << " skipped";
}

// A source that makes a complete frame at every frame time, except the
// frame times listed as idle (counted from 0), and notes when each was.
class TimedSource final : public CaptureSource {
 public:
  explicit TimedSource(std::set<std::size_t> idle = {}) : idle_(std::move(idle)) {}
  std::optional<Error> start(StreamCore&) override { return std::nullopt; }
  std::optional<Error> service() override { return std::nullopt; }
  FrameKind produce(const FrameTarget&) override {
    std::lock_guard lock(mutex_);
    const bool idle = idle_.contains(times_.size());
    times_.push_back(Clock::now());
    changed_.notify_all();
    return idle ? FrameKind::idle : FrameKind::complete;
  }
  std::optional<Error> wait(Clock::time_point deadline, int, bool*) override {
    std::this_thread::sleep_until(deadline);
    return std::nullopt;
  }
  void finish() override {}

  // Waits until `count` frame times have been, or the timeout; all of them.
  std::vector<Clock::time_point> waitForFrameTimes(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return times_.size() >= count; });
    return times_;
  }

 private:
  const std::set<std::size_t> idle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

// A frame time that finds the output busy (the last frame still waits on
// its queue, or the output holds every buffer) looks again after 1, 2,
// 4 ... ms: once the output moves on, the next frame follows within about
// the time it was held up, not a whole interval later. At one frame time
// every 2 s, an output released 50 ms after the frame time that found it
// busy gets its next frame some 63 ms after that frame time (still within
// 1.1 s should the test's own thread wake up to a second late), where a
// frame time skipped for the busy output would make it 2 s.
TEST(CaptureCore, ABusyOutputIsLookedAtAgainSoonNotAFrameTimeLater) {
  struct Case {
    const char* name;
    std::int64_t queueDepth;
    std::size_t held;  // frames made before the output is busy
  };
  const Case cases[] = {
      {"the second frame waits on the queue behind the first, which the output holds", 8, 2},
      {"the output holds the only buffer", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<TimedSource>();
    TimedSource* source = owned.get();
    auto output = std::make_shared<BlockingOutput>();
    std::shared_ptr<Stream> stream;
    ASSERT_NO_FATAL_FAILURE(startCoreStream(MediaTime{2, 1}, c.queueDepth, std::move(owned), output, &stream));
    ASSERT_TRUE(output->waitForFirst(5s));
    auto times = source->waitForFrameTimes(c.held, 5s);
    ASSERT_EQ(times.size(), c.held);
    std::this_thread::sleep_until(times.back() + 2s + 50ms);
    EXPECT_EQ(source->waitForFrameTimes(c.held, 0ms).size(), c.held) << "a frame was made for a busy output";
    output->release();
    times = source->waitForFrameTimes(c.held + 1, 5s);
    stopAndWait(*stream);
    ASSERT_GE(times.size(), c.held + 1);
    EXPECT_LT(times[c.held] - times[c.held - 1], 3500ms)
        << "the frame after a busy output waited for the next frame time";
  }
}

// An idle frame carries no image: queued behind an image the output is
// still busy with, it holds nothing up, and the change after it is taken
// (and queued in its turn) at the next frame time.
TEST(CaptureCore, AnIdleFrameOnTheQueueIsNoImageInTransit) {
  auto owned = std::make_unique<TimedSource>(std::set<std::size_t>{1});
  TimedSource* source = owned.get();
  auto output = std::make_shared<BlockingOutput>();
  std::shared_ptr<Stream> stream;
  ASSERT_NO_FATAL_FAILURE(startCoreStream(MediaTime{1, 60}, 8, std::move(owned), output, &stream));
  ASSERT_TRUE(output->waitForFirst(5s));
  const auto times = source->waitForFrameTimes(3, 5s);
  output->release();
  stopAndWait(*stream);
  EXPECT_GE(times.size(), 3u) << "the idle frame on the queue held the next image back";
}

// A scripted source that knows when it has changed and sleeps through its
// waits: it has no events of its own.
class ScriptedChangeSource : public CaptureSource {
 public:
  std::optional<Error> start(StreamCore&) override { return std::nullopt; }
  std::optional<Error> service() override { return std::nullopt; }
  bool hasChange() const override {
    const std::lock_guard lock(mutex_);
    return changed_;
  }
  std::optional<Error> wait(Clock::time_point deadline, int, bool*) override {
    std::this_thread::sleep_until(deadline);
    return std::nullopt;
  }
  void finish() override {}

 protected:
  mutable std::mutex mutex_;
  bool changed_ = false;  // guarded by mutex_
};

// A still source whose change arrives while an idle frame time runs (the
// X server's Damage event read by the pass right after it), and which then
// has nothing that would wake the capture thread: the changed frame is taken
// at once, not a whole frame interval later.
class ChangeDuringIdleFrameSource final : public ScriptedChangeSource {
 public:
  FrameKind produce(const FrameTarget&) override {
    const std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
    switch (times_.size()) {
      case 1:
        return FrameKind::complete;  // the first frame
      case 2:
        return FrameKind::idle;
      case 3:
        changed_ = true;  // arrives during this idle frame time
        return FrameKind::idle;
      default:
        changed_ = false;
        return FrameKind::complete;
    }
  }

  std::vector<Clock::time_point> times() const {
    const std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  std::vector<Clock::time_point> times_;
};

class DiscardingOutput final : public StreamOutput {
 public:
  void didOutputSampleBuffer(Stream&, const std::shared_ptr<SampleBuffer>&, StreamOutputType) override {}
};

TEST(CaptureCore, AChangeSeenRightAfterAnIdleFrameTimeIsTakenAtOnce) {
  auto owned = std::make_unique<ChangeDuringIdleFrameSource>();
  ChangeDuringIdleFrameSource* source = owned.get();
  std::shared_ptr<Stream> stream;
  ASSERT_NO_FATAL_FAILURE(
      startCoreStream(MediaTime{1, 5}, 3, std::move(owned), std::make_shared<DiscardingOutput>(), &stream));
  const auto deadline = Clock::now() + 5s;
  while (source->times().size() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const auto times = source->times();  // the stream frees its source when it stops
  stopAndWait(*stream);
  ASSERT_GE(times.size(), 4u);
  // At the change it is a few microseconds; at the next frame time, 200 ms.
  EXPECT_LT(times[3] - times[2], 100ms) << "the changed frame waited for the next frame time";
}

// A source that changes at every other frame time and is still in between,
// with each change seen at once (as X11's Damage events are): images and
// idle frames alternate. It records which pixels each image was drawn into.
class AlternatingSource final : public ScriptedChangeSource {
 public:
  FrameKind produce(const FrameTarget& frame) override {
    const std::lock_guard lock(mutex_);
    changed_ = !changed_;
    if (changed_) return FrameKind::idle;
    frame.data[0] = 1;  // the page an encoder would read
    drawnInto_.insert(frame.data);
    ++images_;
    return FrameKind::complete;
  }

  std::set<const std::uint8_t*> drawnInto() const {
    const std::lock_guard lock(mutex_);
    return drawnInto_;
  }
  int images() const {
    const std::lock_guard lock(mutex_);
    return images_;
  }

 private:
  std::set<const std::uint8_t*> drawnInto_;
  int images_ = 0;
};

// An output whose time over an image varies around a frame interval, like
// an encoder on a loaded machine: some images wait behind the last one.
class UnevenEncoder final : public StreamOutput {
 public:
  void didOutputSampleBuffer(Stream&, const std::shared_ptr<SampleBuffer>& buffer, StreamOutputType) override {
    if (buffer->imageBuffer() == nullptr) return;
    static constexpr std::chrono::milliseconds kTimes[] = {30ms, 4ms, 22ms, 9ms, 35ms, 2ms};
    std::this_thread::sleep_for(kTimes[next_++ % std::size(kTimes)]);
  }

 private:
  std::size_t next_ = 0;  // on the output's queue only
};

// One image is with the output and one waits for it, so two frames' pixels
// are all the memory a stream touches, however many buffers the pool has
// and however many idle frames wait between the images.
TEST(CaptureCore, ImagesUseNoMorePixelsThanTheyHaveInFlight) {
  for (const int depth : {3, 8}) {
    SCOPED_TRACE(depth);
    auto owned = std::make_unique<AlternatingSource>();
    AlternatingSource* source = owned.get();
    std::shared_ptr<Stream> stream;
    ASSERT_NO_FATAL_FAILURE(
        startCoreStream(MediaTime{1, 60}, depth, std::move(owned), std::make_shared<UnevenEncoder>(), &stream));
    const auto deadline = Clock::now() + 5s;
    while (source->images() < 40 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const auto drawnInto = source->drawnInto();  // the stream frees its source when it stops
    const int images = source->images();
    stopAndWait(*stream);
    ASSERT_GE(images, 40);
    EXPECT_LE(drawnInto.size(), 2u) << "images were drawn into more pixel buffers than are in flight";
  }
}

// Pixels of the test's own that a source lends to frames; counts the lends
// given back. Owned by the test: a lend may come back after the source is
// gone.
class OwnPixels final : public LentPixels {
 public:
  PixelView pixels() const override { return PixelView{bytes.data(), 64, 32, 64 * 4}; }
  void giveBack() override { givenBack.fetch_add(1); }
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(64 * 32 * 4, 0x77);
  std::atomic<int> givenBack{0};
};

// Lends pixels at every frame time and delivers, in turn, complete, idle,
// skip and suspended: `shown` with complete, `refused` with the others.
// What it counts outlives it: the stream frees its source when it stops.
struct LendCounts {
  std::atomic<int> produced{0};
  std::atomic<int> shownLends{0};
  std::atomic<int> lateReturns{0};
};

class LendingSource final : public CaptureSource {
 public:
  LendingSource(std::shared_ptr<OwnPixels> shown, std::shared_ptr<OwnPixels> refused,
                std::shared_ptr<LendCounts> counts)
      : shown_(std::move(shown)), refused_(std::move(refused)), counts_(std::move(counts)) {}
  std::optional<Error> start(StreamCore&) override { return std::nullopt; }
  std::optional<Error> service() override { return std::nullopt; }
  FrameKind produce(const FrameTarget& frame) override {
    static constexpr FrameKind kKinds[] = {FrameKind::complete, FrameKind::idle, FrameKind::skip, FrameKind::suspended};
    // What went out with anything but an image came back at once.
    if (refused_->givenBack.load() != refusedLends_) counts_->lateReturns.fetch_add(1);
    const FrameKind kind = kKinds[counts_->produced.load() % 4];
    if (kind == FrameKind::complete) {
      *frame.lend = shown_.get();
      counts_->shownLends.fetch_add(1);
    } else {
      *frame.lend = refused_.get();
      ++refusedLends_;
    }
    counts_->produced.fetch_add(1);
    return kind;
  }
  std::optional<Error> wait(Clock::time_point deadline, int, bool*) override {
    std::this_thread::sleep_until(deadline);
    return std::nullopt;
  }
  void finish() override {}

 private:
  const std::shared_ptr<OwnPixels> shown_;
  const std::shared_ptr<OwnPixels> refused_;
  const std::shared_ptr<LendCounts> counts_;
  int refusedLends_ = 0;  // the capture thread's
};

// Counts the images it is handed and those that are not `expected`'s pixels.
class ImageCheckingOutput final : public StreamOutput {
 public:
  explicit ImageCheckingOutput(const std::uint8_t* expected) : expected_(expected) {}
  void didOutputSampleBuffer(Stream&, const std::shared_ptr<SampleBuffer>& buffer, StreamOutputType) override {
    if (buffer->imageBuffer() == nullptr) return;
    images.fetch_add(1);
    if (buffer->imageBuffer()->pixels().data != expected_) others.fetch_add(1);
  }
  std::atomic<int> images{0};
  std::atomic<int> others{0};

 private:
  const std::uint8_t* expected_;
};

// A source's own pixels lent with a complete frame are that frame's image
// and come back once each when the output is done with it; lent with
// anything else, they come back at once and no frame carries them.
TEST(CaptureCore, PixelsASourceLendsAreTheImageAndAlwaysComeBack) {
  const auto shown = std::make_shared<OwnPixels>();
  const auto refused = std::make_shared<OwnPixels>();
  const auto counts = std::make_shared<LendCounts>();
  const auto output = std::make_shared<ImageCheckingOutput>(shown->bytes.data());
  std::shared_ptr<Stream> stream;
  ASSERT_NO_FATAL_FAILURE(
      startCoreStream(MediaTime{1, 60}, 3, std::make_unique<LendingSource>(shown, refused, counts), output, &stream));
  const auto deadline = Clock::now() + 5s;
  while (counts->produced.load() < 40 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  stopAndWait(*stream);
  const int lends = counts->shownLends.load();
  EXPECT_EQ(counts->lateReturns.load(), 0) << "pixels lent without an image were still out at the next frame time";
  stream.reset();
  const auto until = Clock::now() + 2s;
  while (shown->givenBack.load() < lends && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_GE(lends, 10);
  EXPECT_EQ(shown->givenBack.load(), lends);
  EXPECT_GE(output->images.load(), 1);
  EXPECT_EQ(output->others.load(), 0) << "a frame carried pixels other than the lent ones";
  EXPECT_LE(output->images.load(), lends);
}

// The pace of audio: blocks as they play all pass, also from a sound card
// whose clock runs a little fast; a backlog arriving at once passes only up to
// the window; what follows it in real time passes again.
TEST(AudioPace, LetsLiveAudioThroughAndABacklogOnlyUpToTheWindow) {
  struct Case {
    const char* name;
    double cardSpeed;  // block arrivals per block duration
  };
  for (const Case c : {Case{"true clock", 1.0}, Case{"card 0.5 % fast", 1.005}}) {
    SCOPED_TRACE(c.name);
    AudioPace pace(kAudioWindow);
    const auto block = 10ms;
    auto t = Clock::time_point{} + 1h;
    int refused = 0;
    // Ten minutes of 10 ms blocks.
    for (int i = 0; i < 60'000; ++i) {
      if (!pace.admit(t, block)) ++refused;
      t += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(10.0 / c.cardSpeed));
    }
    EXPECT_EQ(refused, 0);

    // Stopped for three seconds; then the three seconds come at once.
    t += 3s;
    int passed = 0;
    for (int i = 0; i < 300; ++i) passed += pace.admit(t, block) ? 1 : 0;
    EXPECT_LE(passed * block, kAudioWindow);
    EXPECT_GE(passed * block, kAudioWindow - block);

    // Live again: every block passes.
    refused = 0;
    for (int i = 0; i < 1000; ++i) {
      t += block;
      if (!pace.admit(t, block)) ++refused;
    }
    EXPECT_EQ(refused, 0);
  }
}

// A source that plays faster than real time (a backlog drained steadily, a
// card far off its rate) gets through at 21/20 of real time: 1.5 x has
// 1 - 1.05 / 1.5 = 30 % of its blocks refused, 3 x 65 %; 4 % fast, none.
TEST(AudioPace, ASourceFasterThanRealTimePassesAtTwentyOneTwentiethsOfIt) {
  struct Case {
    double speed;  // block arrivals per block duration
    double refusedShare;
  };
  for (const Case c : {Case{1.04, 0.0}, Case{1.5, 1 - 1.05 / 1.5}, Case{3.0, 1 - 1.05 / 3.0}}) {
    SCOPED_TRACE(c.speed);
    AudioPace pace(kAudioWindow);
    const auto block = 10ms;
    auto t = Clock::time_point{} + 1h;
    constexpr int kBlocks = 60'000;
    int refused = 0;
    for (int i = 0; i < kBlocks; ++i) {
      if (!pace.admit(t, block)) ++refused;
      t += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(10.0 / c.speed));
    }
    EXPECT_NEAR(static_cast<double>(refused) / kBlocks, c.refusedShare, 0.005);
  }
}

TEST(FrameInterval, TheConfiguredIntervalWithinItsBounds) {
  struct Case {
    MediaTime configured;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      {{0, 0}, kShortestInterval},                      // none set
      {{0, 30}, kShortestInterval},                     // as fast as the source changes
      {{-1, 30}, kShortestInterval},                    // a negative interval
      {{1, 0}, kShortestInterval},                      // no time scale
      {{1, -30}, kShortestInterval},                    // a negative time scale
      {{1, 120}, kShortestInterval},                    // faster than the fastest
      {{1, 60}, std::chrono::nanoseconds(16'666'666)},  // the fastest
      {{1, 30}, std::chrono::nanoseconds(33'333'333)},
      {{1, 5}, 200ms},
      {{1, 1}, 1s},  // slow rates are kept
      {{600, 1}, 10min},
      {{3600, 1}, 1h},       // the slowest
      {{7200, 1}, 1h},       // slower: the slowest
      {{INT64_MAX, 1}, 1h},  // without overflow
      {{INT64_MAX, INT32_MAX}, 1h},
      {{1, INT32_MAX}, kShortestInterval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.configured.value << "/" << c.configured.timescale);
    EXPECT_EQ(frameInterval(c.configured), c.expected);
  }
}

TEST(CheckOutputSize, TakesBGRAFramesFromOneToTheLargestSideEachWay) {
  struct Case {
    std::int64_t width, height;
    std::uint32_t format;
    bool accepted;
  };
  const Case cases[] = {
      {1, 1, kPixelFormat32BGRA, true},
      {kLargestSide, kLargestSide, kPixelFormat32BGRA, true},
      {1920, 1080, kPixelFormat32BGRA, true},
      {0, 1080, kPixelFormat32BGRA, false},
      {1920, 0, kPixelFormat32BGRA, false},
      {-1, 1080, kPixelFormat32BGRA, false},
      {1920, -1, kPixelFormat32BGRA, false},
      {kLargestSide + 1, 1080, kPixelFormat32BGRA, false},
      {1920, kLargestSide + 1, kPixelFormat32BGRA, false},
      {1, std::int64_t{1} << 40, kPixelFormat32BGRA, false},
      {1920, 1080, 0x34323076 /* '420v' */, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " format " << c.format);
    StreamConfiguration::Settings settings;
    settings.width = c.width;
    settings.height = c.height;
    settings.pixelFormat = c.format;
    EXPECT_EQ(!checkOutputSize(settings).has_value(), c.accepted);
  }
}

// The audio capture is started with the stream, so an audio output comes
// before the start: one added after it, first or second, is refused, and
// the stream keeps the one it has.
TEST(CaptureCore, AnAudioOutputAfterTheStartIsRefused) {
  std::string why;
  auto pulse = backend::PulseServer::start(&why);
  ASSERT_TRUE(pulse) << why;
  for (const bool audioBefore : {false, true}) {
    SCOPED_TRACE(audioBefore ? "a second audio output" : "the first audio output");
    auto produced = std::make_shared<std::atomic<int>>(0);
    StreamConfiguration::Settings settings;
    settings.width = 64;
    settings.height = 32;
    settings.minimumFrameInterval = MediaTime{1, 30};
    settings.capturesAudio = true;
    auto stream =
        makeThreadedStream("test.core", settings, std::make_shared<NoDelegate>(),
                           std::make_unique<CountingSource>(produced), std::make_shared<pulse::PulseAudioSource>());
    auto queue = std::make_shared<exec::SerialQueue>("test.av", exec::Priority::userInteractive);
    ASSERT_FALSE(stream->addStreamOutput(std::make_shared<DiscardingOutput>(), StreamOutputType::screen, queue));
    if (audioBefore) {
      const auto added = stream->addStreamOutput(std::make_shared<DiscardingOutput>(), StreamOutputType::audio, queue);
      ASSERT_FALSE(added) << added->localizedDescription;
    }
    ASSERT_FALSE(startAndWait(*stream));
    const auto late = stream->addStreamOutput(std::make_shared<DiscardingOutput>(), StreamOutputType::audio, queue);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->localizedDescription, "an audio output must be added before the capture starts");
    stopAndWait(*stream);
  }
}

// What an audio source answers when the core opens it: a failure to open,
// with the rate, channels and selection it was asked for.
class RefusingAudio final : public AudioSource {
 public:
  Result<std::unique_ptr<AudioCapture>> open(int sampleRate, int channels,
                                             const base::AudioSelection& selection) const override {
    asked.push_back({sampleRate, channels, selection});
    return base::unexpected(Error{"no audio output: scripted"});
  }
  struct Asked {
    int sampleRate;
    int channels;
    base::AudioSelection selection;
  };
  mutable std::vector<Asked> asked;
};

// The core opens a stream's audio through the source it was handed, with the
// stream's settings, and an audio output fails with the source's reason; a
// stream handed none refuses an audio output. Either way the video runs.
TEST(CaptureCore, AnAudioOutputIsOpenedThroughTheStreamsAudioSource) {
  auto refusing = std::make_shared<RefusingAudio>();
  const struct {
    const char* name;
    std::shared_ptr<const AudioSource> audio;
    const char* error;
  } cases[] = {
      {"a source that cannot open", refusing, "no audio output: scripted"},
      {"no source", nullptr, "this stream has no audio to record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto produced = std::make_shared<std::atomic<int>>(0);
    StreamConfiguration::Settings settings;
    settings.width = 64;
    settings.height = 32;
    settings.minimumFrameInterval = MediaTime{1, 60};
    settings.capturesAudio = true;
    settings.sampleRate = 44100;
    settings.channelCount = 1;
    settings.audioSelection = {base::AudioSelection::Mode::only, {4242}};
    auto stream = makeThreadedStream("test.core", settings, std::make_shared<NoDelegate>(),
                                     std::make_unique<CountingSource>(produced), c.audio);
    auto queue = std::make_shared<exec::SerialQueue>("test.av", exec::Priority::userInteractive);
    const auto audio = stream->addStreamOutput(std::make_shared<DiscardingOutput>(), StreamOutputType::audio, queue);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->localizedDescription, c.error);
    ASSERT_FALSE(stream->addStreamOutput(std::make_shared<DiscardingOutput>(), StreamOutputType::screen, queue));
    ASSERT_FALSE(startAndWait(*stream));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (produced->load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_GE(produced->load(), 3);
    stopAndWait(*stream);
  }
  ASSERT_EQ(refusing->asked.size(), 1u);
  EXPECT_EQ(refusing->asked[0].sampleRate, 44100);
  EXPECT_EQ(refusing->asked[0].channels, 1);
  EXPECT_EQ(refusing->asked[0].selection, (base::AudioSelection{base::AudioSelection::Mode::only, {4242}}));
}

}  // namespace
}  // namespace vesk::platform::capture_core
