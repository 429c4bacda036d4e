#include "platform/capture_core/capture_core.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "base/monotonic_clock.h"
#include "platform/capture_core/frame_pacer.h"
#include "platform/capture_core/frame_pool.h"

namespace vesk::platform::capture_core {

std::chrono::nanoseconds frameInterval(const MediaTime& t) {
  if (t.value <= 0 || t.timescale <= 0) return kShortestInterval;
  const long double ns = static_cast<long double>(t.value) * 1e9L / static_cast<long double>(t.timescale);
  if (ns >= 3600e9L) return std::chrono::hours(1);
  return std::max(kShortestInterval, std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

std::optional<Error> checkOutputSize(const StreamConfiguration::Settings& s) {
  if (s.width < 1 || s.height < 1 || s.width > kLargestSide || s.height > kLargestSide) {
    return Error{"cannot capture at " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                 ": width and height must be between 1 and " + std::to_string(kLargestSide)};
  }
  if (s.pixelFormat != kPixelFormat32BGRA) return Error{"only the 32-bit BGRA pixel format can be captured"};
  return std::nullopt;
}

StillImage::StillImage(int width, int height)
    : width_(width), height_(height), bytes_(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height)) {}

PixelView StillImage::pixels() const { return {bytes_.data(), width_, height_, static_cast<std::size_t>(width_) * 4}; }

bool AudioPace::admit(Clock::time_point now, std::chrono::nanoseconds duration) {
  if (last_) {
    // 21/20 of the time passed: 5 % faster than real time.
    const auto earned = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_) * 21 / 20;
    credit_ = std::min(window_, credit_ + std::max(earned, std::chrono::nanoseconds::zero()));
  }
  last_ = now;
  if (credit_ < duration) return false;
  credit_ -= duration;
  return true;
}

namespace {

// Counts a delivery from when it is posted until its job starts, or is
// dropped with its queue without running.
class InTransit {
 public:
  InTransit(std::shared_ptr<std::atomic<std::int64_t>> count, std::int64_t amount)
      : count_(std::move(count)), amount_(amount) {
    count_->fetch_add(amount_);
  }
  InTransit(const InTransit&) = delete;
  InTransit& operator=(const InTransit&) = delete;
  ~InTransit() { arrived(); }
  void arrived() {
    if (count_) std::exchange(count_, nullptr)->fetch_sub(amount_);
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> count_;
  std::int64_t amount_;
};

// Hands a buffer to an output on its queue, unless the stream stopped (or
// went away) before the job ran. The buffer counts `amount` in `inTransit`
// until its job starts.
void deliver(const std::shared_ptr<exec::SerialQueue>& queue, std::shared_ptr<StreamOutput> output,
             std::weak_ptr<ThreadedStream> stream, std::shared_ptr<SampleBuffer> buffer, StreamOutputType type,
             std::shared_ptr<std::atomic<std::int64_t>> inTransit, std::int64_t amount) {
  auto transit = std::make_shared<InTransit>(std::move(inTransit), amount);
  queue->post([output = std::move(output), stream = std::move(stream), buffer = std::move(buffer), type,
               transit = std::move(transit)] {
    transit->arrived();
    const auto strong = stream.lock();
    if (!strong || !strong->delivering()) return;
    output->didOutputSampleBuffer(*strong, buffer, type);
  });
}

}  // namespace

StreamState::StreamState(const StreamConfiguration::Settings& settings, std::shared_ptr<StreamDelegate> delegate,
                         std::shared_ptr<const AudioSource> audioSource)
    : settings_(settings), delegate_(std::move(delegate)), audioSource_(std::move(audioSource)) {}

void StreamState::setStopCut(int fd) {
  const std::lock_guard lock(mutex_);
  stopCut_ = fd;
}

void StreamState::setStartCancel(std::function<void()> cancel) {
  const std::lock_guard lock(mutex_);
  if (!startEnded_) startCancel_ = std::move(cancel);
}

void StreamState::cancelStart() {
  std::function<void()> cancel;
  const std::lock_guard lock(mutex_);
  cancel.swap(startCancel_);
  if (cancel) cancel();
}

void StreamState::endStart() {
  const std::lock_guard lock(mutex_);
  startEnded_ = true;
  startCancel_ = nullptr;
}

void StreamState::requestStop() {
  stopRequested_.store(true);
  wake_.signal();
}

void StreamState::awaitFinishOrCut(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  if (finishedChanged_.wait_for(lock, grace, [this] { return finished_; })) return;
  // Under the lock the descriptor cannot be closed (and its number reused)
  // meanwhile.
  if (stopCut_ >= 0) ::shutdown(stopCut_, SHUT_RDWR);
}

void StreamState::markFinished() {
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finishedChanged_.notify_all();
}

void StreamState::runDeferredStops() {
  std::vector<CompletionWithError> stops;
  {
    const std::lock_guard lock(mutex_);
    stops.swap(deferredStops_);
  }
  for (auto& stop : stops) stop(std::nullopt);
}

std::optional<Error> StreamState::audioFailure() {
  const std::lock_guard lock(mutex_);
  return audioFailure_;
}

StreamState::Destination StreamState::destination(StreamOutputType type) {
  const std::lock_guard lock(mutex_);
  if (type == StreamOutputType::screen) return {screenOutput_, screenQueue_};
  return {audioOutput_, audioQueue_};
}

void StreamState::deliverScreen(std::shared_ptr<SampleBuffer> buffer) {
  auto [output, queue] = destination(StreamOutputType::screen);
  if (!output || !queue) return;
  // A frame without an image (idle, suspended) costs the output nothing: a
  // change right after it is not held back behind it.
  const std::int64_t images = buffer->imageBuffer() != nullptr ? 1 : 0;
  deliver(queue, std::move(output), stream_, std::move(buffer), StreamOutputType::screen, screenInTransit_, images);
}

void StreamState::deliverAudio(std::shared_ptr<SampleBuffer> buffer) {
  auto [output, queue] = destination(StreamOutputType::audio);
  if (!output || !queue || !delivering_.load()) return;
  const std::int64_t frames = std::max<std::int64_t>(0, buffer->numSamples());
  const std::int64_t rate = std::max<std::int64_t>(1, settings_.sampleRate);
  const std::int64_t window = rate * kAudioWindow.count() / 1000;
  const auto duration = std::chrono::nanoseconds(frames * 1'000'000'000 / rate);
  // Ahead of the clock (a backlog after a stop of the process), or a reader
  // that does not keep up: old audio would only delay what is live.
  const bool ahead = !audioPace_.admit(Clock::now(), duration);
  if (ahead || audioInTransit_->load() + frames > window) {
    (ahead ? audioDroppedAhead_ : audioDroppedBehind_).fetch_add(1);
    audioFramesDropped_.fetch_add(static_cast<std::uint64_t>(frames));
    return;
  }
  deliver(queue, std::move(output), stream_, std::move(buffer), StreamOutputType::audio, audioInTransit_, frames);
}

StreamStatistics StreamState::statistics() const {
  return {framesSkipped_.load(), audioDroppedBehind_.load(), audioDroppedAhead_.load(), audioFramesDropped_.load()};
}

Result<AudioCapture*> StreamState::startAudio() {
  AudioCapture* audio = nullptr;
  {
    const std::lock_guard lock(mutex_);
    audio = audio_.get();
  }
  if (audio == nullptr) return nullptr;
  StreamState* core = this;  // the audio capture dies before the rest of the core
  auto onBlock = [core](std::shared_ptr<SampleBuffer> buffer) { core->deliverAudio(std::move(buffer)); };
  auto onFailure = [core](const Error& error) {
    {
      const std::lock_guard lock(core->mutex_);
      if (!core->audioFailure_) core->audioFailure_ = error;
    }
    core->wake_.signal();
  };
  if (auto failed = audio->start(AudioCapture::Callbacks{std::move(onBlock), std::move(onFailure)})) {
    return base::unexpected(*failed);
  }
  return audio;
}

// The capture thread: set-up, the paced loop, tear-down.
struct CaptureRun {
  std::shared_ptr<StreamState> core;
  std::unique_ptr<CaptureSource> source;
  std::shared_ptr<FramePool> pool;
  AudioCapture* audioStarted = nullptr;
  // The time frame times were put off because the output was busy, not yet
  // counted as whole intervals, and since when the current frame time has
  // been put off (none while the output keeps up).
  std::chrono::nanoseconds heldBack{0};
  std::optional<Clock::time_point> heldSince;

  void run(CompletionWithError completion) {
    // Whichever way this returns, a waiting stop learns that it is done.
    struct MarkFinished {
      StreamState& core;
      ~MarkFinished() { core.markFinished(); }
    } markFinished{*core};
    auto failure = start();
    if (failure) {
      finish();
      completion(std::move(failure));
      core->runDeferredStops();
      return;
    }
    core->delivering_.store(true);
    completion(std::nullopt);
    completion = nullptr;  // drop what it holds on this thread now, not at the end

    auto error = loop();
    finish();
    // A stop the host asked for is no stop "by itself": no delegate then.
    if (error && !core->stopRequested_.load()) {
      if (const auto stream = core->stream_.lock()) core->delegate_->didStopWithError(*stream, *error);
    }
    core->runDeferredStops();
  }

  std::optional<Error> start() {
    const auto& settings = core->settings();
    if (auto bad = checkOutputSize(settings)) return bad;
    if (!core->wake_.valid()) return Error{"cannot create the capture thread's wake-up descriptor"};
    auto failed = source->start(*core);
    core->endStart();
    if (failed) return failed;
    const auto depth = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(settings.queueDepth, 64)));
    pool = FramePool::create(depth, static_cast<int>(settings.width), static_cast<int>(settings.height));
    if (!pool) return Error{"cannot allocate the frame buffers"};
    auto audio = core->startAudio();
    if (!audio) return audio.error();
    audioStarted = *audio;
    return std::nullopt;
  }

  // Runs until a stop is requested (none) or the capture fails (the error).
  std::optional<Error> loop() {
    const auto interval = frameInterval(core->settings().minimumFrameInterval);
    FramePacer pacer(interval, Clock::now());
    WakeLead lead;
    // After a frame time the source's events are handled once more before
    // the wait: what arrived during it must not wait a whole interval.
    bool justProduced = false;
    while (!core->stopRequested_.load()) {
      if (auto error = source->service()) return error;
      if (auto error = core->audioFailure()) return error;
      auto now = Clock::now();
      const bool changed = source->hasChange();
      if (!justProduced && pacer.due(now, changed)) {
        frameTime(now, pacer);
        justProduced = true;
        continue;
      }
      justProduced = false;
      now = Clock::now();
      const auto wakeAt = pacer.wakeAt(now, changed);
      // A change the pass after a frame time found may be due now: it is
      // taken without a wait (nothing else may come to end one). A frame
      // time that is past without a change (the source had nothing yet)
      // waits for the source's events instead.
      const auto until = wakeAt > now ? wakeAt : changed ? now : now + interval;
      // The frame time of a changing source is slept to early by the
      // timers' lateness, and the rest waited out awake.
      const bool punctual = wakeAt > now && pacer.streaming();
      const auto sleepTo = punctual ? lead.sleepUntil(wakeAt) : until;
      bool woken = false;
      if (sleepTo > now) {
        if (auto error = source->wait(sleepTo, core->wake_.fd(), &woken)) return error;
        if (woken) core->wake_.drain();
      }
      if (punctual && !woken) {
        const auto after = Clock::now();
        if (after < sleepTo) continue;  // an event of the source's came first
        if (sleepTo > now) lead.woke(sleepTo, after);
        while (Clock::now() < wakeAt) std::this_thread::yield();
      }
    }
    return std::nullopt;
  }

  // One frame time, at `now`; tells the pacer what it delivered. The next
  // frame time is measured from this one, so that frames are never closer
  // than the interval even when a wake-up came late.
  void frameTime(Clock::time_point now, FramePacer& pacer) {
    {
      const std::lock_guard lock(core->mutex_);
      if (!core->screenOutput_ || !core->screenQueue_) return pacer.took(now, false, false);
    }
    // The last frame is still waiting on the queue: the output is busy with
    // an earlier one, and a frame now would only wait behind it, in memory.
    if (core->screenInTransit()) return putOff(now, pacer);
    const auto frame = pool->acquire();
    if (!frame) return putOff(now, pacer);  // every buffer is with the output
    countHeldBack(now, false);
    std::int64_t capturedAt = base::monotonicMicros();
    LentPixels* lent = nullptr;
    const FrameKind kind = source->produce(
        FrameTarget{frame->data, frame->bytesPerRow, pool->width(), pool->height(), frame->fd, &capturedAt, &lent});
    if (lent != nullptr && kind != FrameKind::complete) std::exchange(lent, nullptr)->giveBack();
    switch (kind) {
      case FrameKind::notYet:
        pool->giveBack(*frame);
        return;  // still due: again as soon as the source's events arrive
      case FrameKind::complete:
        core->deliverScreen(lent != nullptr ? pool->lend(*frame, *lent, capturedAt)
                                            : pool->lend(*frame, FrameStatus::complete, true, capturedAt));
        return pacer.took(now, true, false);
      case FrameKind::idle:
        core->deliverScreen(pool->lend(*frame, FrameStatus::idle, false));
        return pacer.took(now, false, true);
      case FrameKind::suspended:
        core->deliverScreen(pool->lend(*frame, FrameStatus::suspended, false));
        return pacer.took(now, false, false);
      case FrameKind::skip:
        break;
    }
    pool->giveBack(*frame);
    pacer.took(now, false, false);
  }

  // The frame time at `now` finds the output busy: it is put off.
  void putOff(Clock::time_point now, FramePacer& pacer) {
    countHeldBack(now, true);
    pacer.busy(now);
  }

  // Adds the time since the frame time was first put off to what was held
  // back and counts every whole frame interval of it as a skipped frame, so
  // that an output that stays busy counts one frame an interval, and short
  // delays count once they add up to a frame. `stillBusy`: the frame time
  // is put off once more; else it is taken now.
  void countHeldBack(Clock::time_point now, bool stillBusy) {
    if (heldSince) heldBack += now - *heldSince;
    heldSince = stillBusy ? std::optional<Clock::time_point>(now) : std::nullopt;
    const auto interval = frameInterval(core->settings().minimumFrameInterval);
    if (heldBack < interval) return;
    const auto whole = heldBack / interval;
    heldBack -= whole * interval;
    core->framesSkipped_.fetch_add(static_cast<std::uint64_t>(whole));
  }

  // Stops delivering and audio, and lets the source close its connection.
  void finish() {
    core->delivering_.store(false);
    if (audioStarted != nullptr) audioStarted->stop();
    core->setStopCut(-1);
    source->finish();
  }
};

ThreadedStream::ThreadedStream(std::shared_ptr<StreamState> core, const char* threadName,
                               std::unique_ptr<CaptureSource> source)
    : core_(std::move(core)), threadName_(threadName), source_(std::move(source)) {}

ThreadedStream::~ThreadedStream() {
  core_->requestStop();
  // The capture thread may drop the last reference inside its start
  // completion while startCapture is still recording its id: read under the
  // lock that write holds.
  std::thread thread;
  bool fromCaptureThread = false;
  {
    const std::lock_guard lock(threadMutex_);
    thread = std::move(thread_);
    fromCaptureThread = captureThread_ == std::this_thread::get_id();
  }
  if (!thread.joinable()) return;
  if (fromCaptureThread) {
    thread.detach();  // dropped from one of its own callbacks; it holds what it needs and ends by itself
  } else {
    thread.join();
  }
}

std::optional<Error> ThreadedStream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                                     std::shared_ptr<exec::SerialQueue> queue) {
  if (!output || !queue) return Error{"a stream output needs an output object and a queue"};
  StreamState& core = *core_;
  if (type == StreamOutputType::screen) {
    const std::lock_guard lock(core.mutex_);
    core.screenOutput_ = std::move(output);
    core.screenQueue_ = std::move(queue);
    return std::nullopt;
  }
  if (type != StreamOutputType::audio) {
    return Error{"unknown stream output type " + std::to_string(static_cast<std::int64_t>(type))};
  }
  {
    const std::lock_guard threadLock(threadMutex_);
    if (started_) return Error{"an audio output must be added before the capture starts"};
  }
  {
    const std::lock_guard lock(core.mutex_);
    if (core.audio_) {
      core.audioOutput_ = std::move(output);
      core.audioQueue_ = std::move(queue);
      return std::nullopt;
    }
  }
  // Connecting may take a few seconds; not under the lock.
  if (!core.audioSource_) return Error{"this stream has no audio to record"};
  auto audio = core.audioSource_->open(static_cast<int>(core.settings_.sampleRate),
                                       static_cast<int>(core.settings_.channelCount), core.settings_.audioSelection);
  if (!audio) return audio.error();
  const std::lock_guard threadLock(threadMutex_);
  // A start that came in meanwhile has already looked for the audio capture.
  if (started_) return Error{"an audio output must be added before the capture starts"};
  const std::lock_guard lock(core.mutex_);
  core.audio_ = std::move(*audio);
  core.audioOutput_ = std::move(output);
  core.audioQueue_ = std::move(queue);
  return std::nullopt;
}

void ThreadedStream::startCapture(CompletionWithError completion) {
  {
    const std::lock_guard lock(threadMutex_);
    if (!started_ && !core_->stopRequested_.load() && source_) {
      started_ = true;
      auto run =
          std::make_unique<CaptureRun>(CaptureRun{core_, std::move(source_), nullptr, nullptr, {}, std::nullopt});
      thread_ = std::thread([run = std::move(run), completion = std::move(completion), name = threadName_]() mutable {
        ::pthread_setname_np(::pthread_self(), name);
        run->run(std::move(completion));
      });
      captureThread_ = thread_.get_id();
      return;
    }
  }
  completion(Error{"the stream was already started"});
}

void ThreadedStream::stopCapture(CompletionWithError completion) {
  core_->requestStop();
  {
    const std::lock_guard lock(threadMutex_);
    if (started_ && captureThread_ == std::this_thread::get_id()) {
      // Called from a completion or the delegate on the capture thread: it
      // cannot wait for itself, so it completes once it has wound down.
      const std::lock_guard coreLock(core_->mutex_);
      core_->deferredStops_.push_back(std::move(completion));
      return;
    }
  }
  {
    const std::lock_guard stopLock(stopMutex_);
    std::thread thread;
    {
      const std::lock_guard lock(threadMutex_);
      thread = std::move(thread_);
    }
    if (thread.joinable()) {
      // A source that stopped answering must not hold a stop up.
      core_->awaitFinishOrCut(kStopGrace);
      thread.join();
    }
  }
  core_->delivering_.store(false);
  completion(std::nullopt);
}

void ThreadedStream::cancelStart() { core_->cancelStart(); }

std::shared_ptr<Stream> makeThreadedStream(const char* threadName, const StreamConfiguration::Settings& settings,
                                           std::shared_ptr<StreamDelegate> delegate,
                                           std::unique_ptr<CaptureSource> source,
                                           std::shared_ptr<const AudioSource> audio) {
  auto core = std::make_shared<StreamState>(settings, std::move(delegate), std::move(audio));
  auto stream = std::make_shared<ThreadedStream>(core, threadName, std::move(source));
  core->stream_ = stream;
  return stream;
}

}  // namespace vesk::platform::capture_core
