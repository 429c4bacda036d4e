// The shared capture core of the threaded Linux backends, with a scripted
// source: the pacing every backend gets (a frame time is skipped while the
// last frame waits on its queue, notYet retries on the source's next event),
// the pixels images are drawn into, and the pace at which audio is let
// through.

#include "platform/linux_capture/capture_core.h"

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

namespace vesk::platform::linux_capture {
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
                     std::shared_ptr<StreamOutput> output, std::shared_ptr<ThreadedStream>* stream) {
  StreamConfiguration::Settings settings;
  settings.width = 64;
  settings.height = 32;
  settings.minimumFrameInterval = interval;
  settings.queueDepth = queueDepth;
  *stream = makeThreadedStream("test.core", settings, std::make_shared<NoDelegate>(), std::move(source));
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
  std::shared_ptr<ThreadedStream> stream;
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
  std::shared_ptr<ThreadedStream> stream;
  EXPECT_EQ(
      makeThreadedStream("test.core", {}, std::make_shared<NoDelegate>(), std::make_unique<CountingSource>(produced))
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
  EXPECT_GE(counts.framesSkipped, 15u);
  EXPECT_NEAR(static_cast<double>(made) + static_cast<double>(counts.framesSkipped), frameTimes, 9.0)
      << made << " made, " << counts.framesSkipped << " skipped";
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
  std::shared_ptr<ThreadedStream> stream;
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
    std::shared_ptr<ThreadedStream> stream;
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

}  // namespace
}  // namespace vesk::platform::linux_capture
