#pragma once

// The stream object of a Linux backend whose capture runs on a thread of its
// own (X11, Wayland): outputs, the audio capture, start, stop and
// destruction, the same for every such backend. What differs is the capture
// loop the thread runs and what a stop may do before it waits for the thread.
//
// Shared is the state the stream shares with its thread, so that the thread
// may outlive the stream object (a stream dropped from inside one of its own
// callbacks) without touching freed memory. It has: settings (sampleRate,
// channelCount), the atomics stopRequested and delivering, requestStop(), a
// wake-up descriptor `wake`, and under `mutex` screenOutput/screenQueue,
// audioOutput/audioQueue, audioFailure, audio
// (std::unique_ptr<pulse::PulseAudioCapture>) and deferredStops.

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exec/serial_queue.h"
#include "platform/capture_service.h"
#include "platform/pulse/pulse_audio_capture.h"

namespace vesk::platform::linux_capture {

template <class Shared>
class ThreadedStream : public Stream {
 public:
  // The capture thread's body: starts, completes with the outcome, then
  // delivers until a stop. It holds its own reference to the shared state.
  using RunFn = void (*)(std::shared_ptr<Shared>, CompletionWithError);

  ThreadedStream(std::shared_ptr<Shared> shared, const char* threadName, RunFn run)
      : shared_(std::move(shared)), threadName_(threadName), run_(run) {}
  ThreadedStream(const ThreadedStream&) = delete;
  ThreadedStream& operator=(const ThreadedStream&) = delete;

  ~ThreadedStream() override {
    shared_->requestStop();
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

  // Screen: remembered. Audio: opens the audio capture now, so that a missing
  // audio server is reported here. Other types: an error.
  std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                       std::shared_ptr<exec::SerialQueue> queue) override {
    if (!output || !queue) return Error{"a stream output needs an output object and a queue"};
    Shared& sh = *shared_;
    if (type == StreamOutputType::screen) {
      const std::lock_guard lock(sh.mutex);
      sh.screenOutput = std::move(output);
      sh.screenQueue = std::move(queue);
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
      const std::lock_guard lock(sh.mutex);
      if (sh.audio) {
        sh.audioOutput = std::move(output);
        sh.audioQueue = std::move(queue);
        return std::nullopt;
      }
    }
    // Connecting may take a few seconds; not under the lock.
    auto audio = pulse::PulseAudioCapture::open(static_cast<int>(sh.settings.sampleRate),
                                                static_cast<int>(sh.settings.channelCount), sh.settings.audioSelection);
    if (!audio) return audio.error();
    const std::lock_guard threadLock(threadMutex_);
    // A start that came in meanwhile has already looked for the audio capture.
    if (started_) return Error{"an audio output must be added before the capture starts"};
    const std::lock_guard lock(sh.mutex);
    sh.audio = std::move(*audio);
    sh.audioOutput = std::move(output);
    sh.audioQueue = std::move(queue);
    return std::nullopt;
  }

  // Runs the capture on a thread of the stream's own, which completes with
  // the outcome of starting and then delivers frames.
  void startCapture(CompletionWithError completion) override {
    {
      const std::lock_guard lock(threadMutex_);
      if (!started_ && !shared_->stopRequested.load()) {
        started_ = true;
        thread_ = std::thread(
            [shared = shared_, completion = std::move(completion), name = threadName_, run = run_]() mutable {
              ::pthread_setname_np(::pthread_self(), name);
              run(std::move(shared), std::move(completion));
            });
        captureThread_ = thread_.get_id();
        return;
      }
    }
    completion(Error{"the stream was already started"});
  }

  // Stops the capture thread and the audio (waiting for both, never for an
  // output queue), then completes.
  void stopCapture(CompletionWithError completion) override {
    shared_->requestStop();
    {
      const std::lock_guard lock(threadMutex_);
      if (started_ && captureThread_ == std::this_thread::get_id()) {
        // Called from a completion or the delegate on the capture thread: it
        // cannot wait for itself, so it completes once it has wound down.
        const std::lock_guard sharedLock(shared_->mutex);
        shared_->deferredStops.push_back(std::move(completion));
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
        beforeJoin(*shared_);
        thread.join();
      }
    }
    shared_->delivering.store(false);
    completion(std::nullopt);
  }

  bool delivering() const { return shared_->delivering.load(); }

 protected:
  // What a stop does, with no lock held, before it waits for the running
  // capture thread (which has been asked to stop).
  virtual void beforeJoin(Shared&) {}

 private:
  const std::shared_ptr<Shared> shared_;
  const char* const threadName_;
  const RunFn run_;
  std::mutex threadMutex_;  // guards thread_, captureThread_ and started_
  std::thread thread_;
  std::thread::id captureThread_;  // kept after thread_ is moved out for joining
  bool started_ = false;
  std::mutex stopMutex_;  // one stopCapture at a time, so a second one completes after the first
};

// Completes the stops asked for on the capture thread itself; called by the
// thread once it has wound down.
template <class Shared>
void runDeferredStops(Shared& shared) {
  std::vector<CompletionWithError> stops;
  {
    const std::lock_guard lock(shared.mutex);
    stops.swap(shared.deferredStops);
  }
  for (auto& stop : stops) stop(std::nullopt);
}

// Starts the stream's audio capture when it has one. Its blocks go to the
// audio output through deliver(queue, output, shared.stream, buffer, audio
// type) while the stream delivers; a failure is kept in shared.audioFailure
// for the capture thread, which the wake-up descriptor tells. The started
// capture (null without audio), or why it would not start.
template <class Shared, class Deliver>
Result<pulse::PulseAudioCapture*> startStreamAudio(Shared& shared, Deliver deliver) {
  pulse::PulseAudioCapture* audio = nullptr;
  {
    const std::lock_guard lock(shared.mutex);
    audio = shared.audio.get();
  }
  if (audio == nullptr) return nullptr;
  Shared* sh = &shared;  // the audio capture dies before the rest of the shared state
  auto onBlock = [sh, deliver](std::shared_ptr<SampleBuffer> buffer) {
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<exec::SerialQueue> queue;
    {
      const std::lock_guard lock(sh->mutex);
      output = sh->audioOutput;
      queue = sh->audioQueue;
    }
    if (output && queue && sh->delivering.load()) {
      deliver(queue, std::move(output), sh->stream, std::move(buffer), StreamOutputType::audio);
    }
  };
  auto onFailure = [sh](const Error& error) {
    {
      const std::lock_guard lock(sh->mutex);
      if (!sh->audioFailure) sh->audioFailure = error;
    }
    sh->wake.signal();
  };
  if (auto failed = audio->start(pulse::PulseAudioCapture::Callbacks{std::move(onBlock), std::move(onFailure)})) {
    return base::unexpected(*failed);
  }
  return audio;
}

}  // namespace vesk::platform::linux_capture
