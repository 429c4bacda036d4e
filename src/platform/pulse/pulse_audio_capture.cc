#include "platform/pulse/pulse_audio_capture.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/monotonic_clock.h"
#include "platform/pulse/audio_blocks.h"
#include "platform/pulse/play_clock.h"
#include "platform/pulse/process_tree.h"
#include "platform/pulse/stream_mix.h"

namespace vesk::platform::pulse {

namespace {

// Every wait for the server (connect, queries, stream set-up) ends by then.
constexpr pa_usec_t kServerTimeout = 3 * PA_USEC_PER_SEC;
constexpr int kBlocksPerSecond = 100;  // 10 ms blocks
// Enough blocks for a few hundred milliseconds in flight on the audio queue;
// beyond that, blocks are allocated and freed as they come.
constexpr std::size_t kPooledBlocks = 32;
// A playing stream's audio waits this long before it is mixed, to ride out
// its jitter against the device's monitor, and never lags more than the
// maximum behind it.
constexpr std::size_t kMixPrimeMs = 20;
constexpr std::size_t kMixMaxMs = 250;
// After a record stream ends (its sink or sink input gone or moved), the
// server is asked again this soon, should no event have said what changed.
constexpr pa_usec_t kRetryDelay = 100 * PA_USEC_PER_MSEC;
// A playing stream whose monitor the server refuses this often is left out.
constexpr int kMaxInputFailures = 3;
// How often a device's record stream asks the server for a timing snapshot
// while it delivers (the first one after a pause of the process goes at once).
constexpr std::int64_t kTimingIntervalMicros = 100'000;
// fillAudioBufferList's failure status (callers only tell zero from not).
constexpr std::int32_t kStatusFillFailed = -1;

std::string serverError(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

struct MainloopFree {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
using Mainloop = std::unique_ptr<pa_threaded_mainloop, MainloopFree>;

struct ContextRelease {
  void operator()(pa_context* c) const {
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
using Context = std::unique_ptr<pa_context, ContextRelease>;

// Detaches our callbacks so that nothing calls back into a capture being torn
// down, then ends the recording.
void detach(pa_stream* s) {
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
}

struct StreamRelease {
  void operator()(pa_stream* s) const {
    detach(s);
    pa_stream_unref(s);
  }
};
using Stream = std::unique_ptr<pa_stream, StreamRelease>;

// A running operation is cancelled first, so its callback (which points at a
// waiter's local state) can no longer run.
struct OperationRelease {
  void operator()(pa_operation* o) const {
    if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_operation_cancel(o);
    pa_operation_unref(o);
  }
};
using Operation = std::unique_ptr<pa_operation, OperationRelease>;

// Frees a timer; must be destroyed with the loop lock held.
struct TimerFree {
  pa_mainloop_api* api = nullptr;
  void operator()(pa_time_event* e) const { api->time_free(e); }
};
using Timer = std::unique_ptr<pa_time_event, TimerFree>;

// Holds the loop lock, except on the loop thread, which holds it already
// while it runs callbacks.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* m) : m_(pa_threaded_mainloop_in_thread(m) ? nullptr : m) {
    if (m_ != nullptr) pa_threaded_mainloop_lock(m_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  ~LoopLock() {
    if (m_ != nullptr) pa_threaded_mainloop_unlock(m_);
  }

 private:
  pa_threaded_mainloop* m_;
};

// One block of interleaved float audio as the stream output sees it.
class PulseSampleBuffer final : public SampleBuffer {
 public:
  PulseSampleBuffer(std::shared_ptr<const AudioBlock> block, const FormatDescription& format, std::uint32_t channels,
                    std::int64_t frames, std::optional<std::int64_t> playedAt)
      : block_(std::move(block)), format_(format), channels_(channels), frames_(frames), playedAt_(playedAt) {}

  bool isValid() const override { return true; }
  const AttachmentsArray* sampleAttachmentsArray() const override { return nullptr; }
  const PixelBuffer* imageBuffer() const override { return nullptr; }
  const FormatDescription* formatDescription() const override { return &format_; }
  std::int64_t numSamples() const override { return frames_; }
  std::optional<std::int64_t> presentationTimeMicros() const override { return playedAt_; }
  std::int64_t audioBufferListSizeNeeded() const override {
    return static_cast<std::int64_t>(audio_buffer_list::bytesFor(1));
  }

  // One interleaved buffer. The block's storage comes from operator new,
  // which aligns to 16 bytes here, so the alignment flag needs no work.
  std::int32_t fillAudioBufferList(std::byte* list, std::size_t listSize, std::uint32_t,
                                   RetainedBlock* retainedBlock) const override {
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16);
    if (list == nullptr || listSize < audio_buffer_list::bytesFor(1)) return kStatusFillFailed;
    if (block_->bytes.size() > std::numeric_limits<std::uint32_t>::max()) return kStatusFillFailed;
    audio_buffer_list::setNumberBuffers(list, 1);
    audio_buffer_list::setBuffer(list, 0,
                                 AudioBuffer{channels_, static_cast<std::uint32_t>(block_->bytes.size()),
                                             const_cast<std::byte*>(block_->bytes.data())});
    if (retainedBlock != nullptr) *retainedBlock = block_;
    return 0;
  }

 private:
  std::shared_ptr<const AudioBlock> block_;
  FormatDescription format_;
  std::uint32_t channels_;
  std::int64_t frames_;
  std::optional<std::int64_t> playedAt_;
};

}  // namespace

struct PulseAudioCapture::Impl {
  enum class Phase {
    idle,      // opened, not started
    starting,  // start() waits for the server to set the recording up
    running,   // blocks flow
    ended,     // the server ended the capture; onStop has been called
    stopped,   // stop() was called, or start() failed
  };

  // One record stream: the output device's monitor, or (with a selection)
  // the monitor of one playing stream (a sink input).
  struct Source {
    Source(Impl* owner, std::string name, std::uint32_t sinkInput)
        : owner(owner),
          name(std::move(name)),
          sinkInput(sinkInput),
          frames(owner->frameBytes),
          clock(static_cast<std::int64_t>(owner->frameBytes) * owner->rate) {}
    Impl* const owner;
    const std::string name;         // the monitor source's name (device sources)
    const std::uint32_t sinkInput;  // PA_INVALID_INDEX: the device's monitor
    Stream stream;
    // The timing request on its way; cancelled before the stream goes.
    Operation timing;
    std::optional<std::int64_t> timingAskedAt;  // monotonic µs
    FrameAssembler frames;
    std::int64_t position = 0;  // of the next byte read, in the server's count
    PlayClock clock;
    bool delivered = false;  // audio came through it
  };
  using SourcePtr = std::unique_ptr<Source>;

  // A playing stream as the server lists it.
  struct SinkInput {
    std::uint32_t index;
    std::uint32_t sink;
    std::optional<std::int64_t> process;
  };

  Impl(int rate, int channels, base::AudioSelection selection)
      : rate(rate),
        channels(channels),
        frameBytes(sizeof(float) * static_cast<std::size_t>(channels)),
        selection(std::move(selection)),
        mix(static_cast<std::size_t>(channels), static_cast<std::size_t>(rate) * kMixPrimeMs / 1000,
            static_cast<std::size_t>(rate) * kMixMaxMs / 1000) {
    format.streamBasicDescription = AudioStreamBasicDescription{static_cast<double>(rate), kAudioFormatFlagIsFloat,
                                                                static_cast<std::uint32_t>(channels), 32};
  }

  ~Impl() {
    assert(!onLoopThread());
    stop();
    // The loop thread must be gone before the sources and the context are
    // released without its lock (members go in reverse order: sources,
    // timer, context, loop).
    if (loop) pa_threaded_mainloop_stop(loop.get());
  }

  const int rate;
  const int channels;
  const std::size_t frameBytes;
  const base::AudioSelection selection;
  FormatDescription format;
  std::shared_ptr<AudioBlockPool> pool = std::make_shared<AudioBlockPool>(kPooledBlocks);

  Mainloop loop;
  Context context;
  Timer retryTimer{nullptr, TimerFree{}};

  // Guarded by the loop lock.
  Phase phase = Phase::idle;
  Callbacks callbacks;
  std::string monitor;  // the device source recorded (or about to be)
  pa_sample_spec spec{};
  pa_channel_map map{};
  SourcePtr device;                            // delivers (system) or sets the pace (a selection)
  SourcePtr nextDevice;                        // the new output device's monitor, until its first audio
  std::map<std::uint32_t, SourcePtr> inputs;   // by sink input
  std::map<std::uint32_t, int> inputFailures;  // sink inputs whose monitor failed before delivering
  // Detached sources, freed outside their own callbacks.
  std::vector<SourcePtr> retired;
  StreamMix mix;
  std::size_t mixLead = 0;  // of the last block mixed, in frames
  std::vector<std::byte> scratch;
  // The refresh in progress (one at a time; events during one ask for another).
  bool refreshing = false;
  bool refreshAgain = false;
  std::string seenMonitor;
  std::uint32_t seenSink = PA_INVALID_INDEX;
  std::vector<SinkInput> seenInputs;

  // Waits with the loop lock held (not on the loop thread) until done() is
  // true or the deadline (pa_rtclock_now() time) passes; false on timeout.
  template <class Done>
  bool waitUntil(Done done, pa_usec_t deadline) {
    struct Wake {
      pa_threaded_mainloop* loop;
      bool timedOut = false;
    } wake{loop.get(), false};
    Timer timer(pa_context_rttime_new(
                    context.get(), deadline,
                    [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
                      auto* w = static_cast<Wake*>(u);
                      w->timedOut = true;
                      pa_threaded_mainloop_signal(w->loop, 0);
                    },
                    &wake),
                TimerFree{pa_threaded_mainloop_get_api(loop.get())});
    // No timer, no bounded wait: give up at once rather than risk hanging.
    if (!timer) return done();
    while (!done()) {
      if (wake.timedOut) return false;
      pa_threaded_mainloop_wait(loop.get());
    }
    return true;
  }

  bool onLoopThread() const { return loop && pa_threaded_mainloop_in_thread(loop.get()) != 0; }

  bool contextGood() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get())); }

  bool selective() const { return selection.mode != base::AudioSelection::Mode::system; }

  std::optional<Error> connect() {
    loop.reset(pa_threaded_mainloop_new());
    if (!loop) return Error{"no audio server: cannot create the audio event loop"};
    pa_threaded_mainloop_set_name(loop.get(), "vesk-audio");
    context.reset(pa_context_new(pa_threaded_mainloop_get_api(loop.get()), "vesk-capture"));
    if (!context) return Error{"no audio server: cannot create an audio server context"};
    pa_context_set_state_callback(context.get(), &Impl::contextStateChanged, this);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Error{"no audio server: " + serverError(context.get())};
    }
    if (pa_threaded_mainloop_start(loop.get()) < 0) {
      return Error{"no audio server: cannot start the audio event loop"};
    }

    LoopLock lock(loop.get());
    const pa_usec_t deadline = pa_rtclock_now() + kServerTimeout;
    const bool answered =
        waitUntil([&] { return pa_context_get_state(context.get()) == PA_CONTEXT_READY || !contextGood(); }, deadline);
    if (!answered) return Error{"no audio server: no answer within 3 s"};
    if (!contextGood()) return Error{"no audio server: " + serverError(context.get())};

    // The query results live here, past the operations that fill them (an
    // operation is cancelled before query() returns).
    struct SinkResult {
      pa_threaded_mainloop* loop;
      std::optional<std::string> name;
    } sinkResult{loop.get(), std::nullopt};
    Operation serverInfo(pa_context_get_server_info(
        context.get(),
        [](pa_context*, const pa_server_info* info, void* u) {
          auto* r = static_cast<SinkResult*>(u);
          if (info != nullptr && info->default_sink_name != nullptr) r->name = info->default_sink_name;
          pa_threaded_mainloop_signal(r->loop, 0);
        },
        &sinkResult));
    if (auto e = query(std::move(serverInfo), deadline)) return e;
    if (!sinkResult.name || sinkResult.name->empty()) {
      return Error{"no audio output: the audio server has no default sink"};
    }
    const std::string& sink = *sinkResult.name;

    struct MonitorResult {
      pa_threaded_mainloop* loop;
      std::optional<std::string> name;
      bool missing = false;
    } monitorResult{loop.get(), std::nullopt, false};
    Operation sinkInfo(pa_context_get_sink_info_by_name(
        context.get(), sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* u) {
          auto* r = static_cast<MonitorResult*>(u);
          if (eol < 0) r->missing = true;
          if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
            r->name = info->monitor_source_name;
          }
          pa_threaded_mainloop_signal(r->loop, 0);
        },
        &monitorResult));
    if (auto e = query(std::move(sinkInfo), deadline)) return e;
    if (monitorResult.missing) return Error{"no audio output: the default sink \"" + sink + "\" does not exist"};
    if (!monitorResult.name || monitorResult.name->empty()) {
      return Error{"no audio output: the default sink \"" + sink + "\" has no monitor source"};
    }
    monitor = std::move(*monitorResult.name);
    return std::nullopt;
  }

  // Runs one query operation to its end (lock held).
  std::optional<Error> query(Operation op, pa_usec_t deadline) {
    if (!op) return Error{"no audio server: " + serverError(context.get())};
    const bool finished =
        waitUntil([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING || !contextGood(); }, deadline);
    if (!finished) return Error{"no audio server: no answer within 3 s"};
    if (!contextGood()) return Error{"no audio server: " + serverError(context.get())};
    return std::nullopt;
  }

  // A record stream of `name` (null: the server chooses, as it must for a
  // sink input's monitor) or of one sink input's monitor; null and why when
  // the server refuses it at once.
  SourcePtr openSource(const std::string& name, std::uint32_t sinkInput, std::string* why) {
    auto src = std::make_unique<Source>(this, name, sinkInput);
    src->stream.reset(pa_stream_new(context.get(), "vesk-capture", &spec, &map));
    if (!src->stream) {
      *why = serverError(context.get());
      return nullptr;
    }
    pa_stream* s = src->stream.get();
    if (sinkInput != PA_INVALID_INDEX && pa_stream_set_monitor_stream(s, sinkInput) < 0) {
      *why = serverError(context.get());
      return nullptr;
    }
    pa_stream_set_state_callback(s, &Impl::streamStateChanged, src.get());
    pa_stream_set_read_callback(s, &Impl::readable, src.get());

    // Without a small fragment size the server batches a monitor's audio
    // into bursts of seconds; ADJUST_LATENCY makes it honour 10 ms.
    const auto unset = std::numeric_limits<std::uint32_t>::max();
    pa_buffer_attr attr{unset, unset, unset, unset, static_cast<std::uint32_t>(frameBytes * rate / kBlocksPerSecond)};
    // DONT_MOVE: when the sink goes away, the server would otherwise move us
    // to some other source (a microphone, say); we choose the next one.
    // No interpolated or automatic timing: the blocks are timed from our own
    // snapshots (see askTiming()).
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, name.empty() ? nullptr : name.c_str(), &attr, flags) < 0) {
      *why = serverError(context.get());
      return nullptr;
    }
    return src;
  }

  std::optional<Error> start(Callbacks cbs) {
    LoopLock lock(loop.get());
    if (phase != Phase::idle) return Error{"audio capture: already started or stopped"};
    if (!contextGood()) return Error{"audio server connection lost: " + serverError(context.get())};

    spec = pa_sample_spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate), static_cast<std::uint8_t>(channels)};
    if (pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
      phase = Phase::stopped;
      return Error{"audio format not supported: no channel map for " + std::to_string(channels) + " channels"};
    }
    std::string why;
    device = openSource(monitor, PA_INVALID_INDEX, &why);
    if (!device) {
      phase = Phase::stopped;
      return Error{"audio capture failed: " + why};
    }
    callbacks = std::move(cbs);
    phase = Phase::starting;
    // Follow the output device (and, with a selection, the playing streams)
    // from now on; this first refresh also catches a change since open().
    pa_context_set_subscribe_callback(context.get(), &Impl::serverChanged, this);
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    if (selective()) mask = static_cast<pa_subscription_mask_t>(mask | PA_SUBSCRIPTION_MASK_SINK_INPUT);
    launch(pa_context_subscribe(context.get(), mask, nullptr, nullptr));
    refresh();

    const bool settled = waitUntil(
        [&] { return phase != Phase::starting || !PA_STREAM_IS_GOOD(pa_stream_get_state(device->stream.get())); },
        pa_rtclock_now() + kServerTimeout);
    if (phase == Phase::running) return std::nullopt;

    Error e{!settled        ? "audio capture failed: the audio server did not set up the recording within 3 s"
            : contextGood() ? "audio capture failed: " + serverError(context.get())
                            : "audio server connection lost: " + serverError(context.get())};
    phase = Phase::stopped;
    callbacks = {};
    releaseAll();
    return e;
  }

  // Lets an operation run to its end on its own: its callbacks look at the
  // phase, and the context cancels what is left when it goes. False when
  // the server could not start it.
  static bool launch(pa_operation* op) {
    if (op == nullptr) return false;
    pa_operation_unref(op);
    return true;
  }

  void stop() {
    if (!loop) return;
    const bool fromCallback = onLoopThread();
    LoopLock lock(loop.get());
    phase = Phase::stopped;
    if (context) pa_context_set_subscribe_callback(context.get(), nullptr, nullptr);
    retireAll();
    // From inside a callback, the callback running now and the stream that
    // called it stay until that callback returns (see readable()).
    if (!fromCallback) {
      callbacks = {};
      releaseAll();
    }
  }

  // Detaches every source (lock held); they are freed later.
  void retireAll() {
    if (device) retire(device);
    if (nextDevice) retire(nextDevice);
    for (auto& [index, src] : inputs) retire(src);
    inputs.clear();
  }

  void releaseAll() {
    retireAll();
    retired.clear();
    if (retryTimer) pa_context_rttime_restart(context.get(), retryTimer.get(), PA_USEC_INVALID);
  }

  void retire(SourcePtr& src) {
    if (!src) return;
    detach(src->stream.get());
    if (src->sinkInput != PA_INVALID_INDEX) mix.remove(src->sinkInput);
    retired.push_back(std::move(src));
  }

  // The slot that holds a live source.
  SourcePtr* slotOf(const Source* src) {
    if (device.get() == src) return &device;
    if (nextDevice.get() == src) return &nextDevice;
    if (src->sinkInput != PA_INVALID_INDEX) {
      const auto it = inputs.find(src->sinkInput);
      if (it != inputs.end() && it->second.get() == src) return &it->second;
    }
    return nullptr;
  }

  // The server ended the capture: tell the owner once, then deliver nothing.
  void end(const Error& e) {
    if (phase != Phase::running) return;
    phase = Phase::ended;
    // Moved out first: onStop may call stop(), which must not destroy the
    // function that is running.
    Callbacks cbs = std::move(callbacks);
    callbacks = {};
    if (cbs.onStop) cbs.onStop(e);
  }

  std::string lostMessage() const {
    return "audio server connection lost: " + std::string(pa_strerror(pa_context_errno(context.get())));
  }

  static void contextStateChanged(pa_context* c, void* u) {
    auto* self = static_cast<Impl*>(u);
    pa_threaded_mainloop_signal(self->loop.get(), 0);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->end(Error{self->lostMessage()});
  }

  static void streamStateChanged(pa_stream* s, void* u) {
    auto* src = static_cast<Source*>(u);
    Impl* self = src->owner;
    pa_threaded_mainloop_signal(self->loop.get(), 0);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY && self->phase == Phase::starting && src == self->device.get()) {
      self->phase = Phase::running;
    }
    if (st == PA_STREAM_READY) self->askTiming(*src);
    if (!PA_STREAM_IS_GOOD(st)) self->sourceEnded(src);
  }

  // A record stream ended while the connection may still be good: its sink
  // or sink input went away, or moved. The capture carries on with whatever
  // the next refresh finds; only the server's going ends it.
  void sourceEnded(Source* src) {
    if (phase == Phase::starting && src == device.get()) return;  // start() reports it
    if (phase != Phase::running && phase != Phase::starting) return;
    if (!contextGood()) return end(Error{lostMessage()});
    SourcePtr* slot = slotOf(src);
    if (slot == nullptr) return;
    if (src->sinkInput != PA_INVALID_INDEX && !src->delivered) ++inputFailures[src->sinkInput];
    retire(*slot);
    if (slot != &device && slot != &nextDevice) inputs.erase(src->sinkInput);
    // The events that tell what changed usually come first; a short wait
    // also keeps a source that keeps failing from being reopened in a loop.
    scheduleRetry();
  }

  void scheduleRetry() {
    const pa_usec_t at = pa_rtclock_now() + kRetryDelay;
    if (!retryTimer) {
      retryTimer = Timer(pa_context_rttime_new(
                             context.get(), at,
                             [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
                               auto* self = static_cast<Impl*>(u);
                               pa_context_rttime_restart(self->context.get(), self->retryTimer.get(), PA_USEC_INVALID);
                               self->retired.clear();
                               self->refresh();
                             },
                             this),
                         TimerFree{pa_threaded_mainloop_get_api(loop.get())});
      return;
    }
    pa_context_rttime_restart(context.get(), retryTimer.get(), at);
  }

  static void serverChanged(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* u) {
    auto* self = static_cast<Impl*>(u);
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A sink's changes (its volume, say) do not matter; its coming and going do.
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_CHANGE) return;
    self->retired.clear();
    self->refresh();
  }

  // Asks the server for the default sink, its monitor and (with a
  // selection) the playing streams, then records what that calls for.
  void refresh() {
    if (phase != Phase::running && phase != Phase::starting) return;
    if (refreshing) {
      refreshAgain = true;
      return;
    }
    refreshing = true;
    refreshAgain = false;
    seenMonitor.clear();
    seenSink = PA_INVALID_INDEX;
    seenInputs.clear();
    // A failed request means a failing connection, whose end is on its way.
    if (!launch(pa_context_get_server_info(context.get(), &Impl::gotServer, this))) refreshing = false;
  }

  static void gotServer(pa_context* c, const pa_server_info* info, void* u) {
    auto* self = static_cast<Impl*>(u);
    if (self->phase != Phase::running && self->phase != Phase::starting) return;
    if (info != nullptr && info->default_sink_name != nullptr && *info->default_sink_name != '\0' &&
        launch(pa_context_get_sink_info_by_name(c, info->default_sink_name, &Impl::gotSink, self))) {
      return;
    }
    self->gotDevice();  // no default sink now
  }

  static void gotSink(pa_context*, const pa_sink_info* info, int eol, void* u) {
    auto* self = static_cast<Impl*>(u);
    if (self->phase != Phase::running && self->phase != Phase::starting) return;
    if (eol == 0) {
      if (info != nullptr && info->monitor_source_name != nullptr) {
        self->seenMonitor = info->monitor_source_name;
        self->seenSink = info->index;
      }
      return;
    }
    self->gotDevice();
  }

  void gotDevice() {
    if (selective() && launch(pa_context_get_sink_input_info_list(context.get(), &Impl::gotSinkInput, this))) return;
    finishRefresh();
  }

  static void gotSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* u) {
    auto* self = static_cast<Impl*>(u);
    if (self->phase != Phase::running && self->phase != Phase::starting) return;
    if (eol == 0) {
      if (info == nullptr) return;
      SinkInput in{info->index, info->sink, std::nullopt};
      if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
        char* end = nullptr;
        const long long value = std::strtoll(pid, &end, 10);
        if (end != pid && *end == '\0' && value > 0) in.process = value;
      }
      self->seenInputs.push_back(in);
      return;
    }
    self->finishRefresh();
  }

  void finishRefresh() {
    refreshing = false;
    followDevice();
    if (selective()) followInputs();
    if (refreshAgain) refresh();
  }

  // Records the default sink's monitor: at once when nothing records now,
  // else the current one delivers until the new one has audio.
  void followDevice() {
    if (seenMonitor.empty()) return;  // no output device now: wait for one
    if (device && device->name == seenMonitor) {
      if (nextDevice) retire(nextDevice);
      return;
    }
    if (nextDevice && nextDevice->name == seenMonitor) return;
    if (nextDevice) retire(nextDevice);
    std::string why;
    nextDevice = openSource(seenMonitor, PA_INVALID_INDEX, &why);
    if (!nextDevice) scheduleRetry();
  }

  bool selected(const SinkInput& in) const {
    const bool named = in.process && descendsFromAny(*in.process, selection.processes, &parentProcess);
    if (selection.mode == base::AudioSelection::Mode::only) return named;
    return in.sink == seenSink && seenSink != PA_INVALID_INDEX && !named;
  }

  // Records each selected playing stream through its own monitor.
  void followInputs() {
    std::vector<std::uint32_t> wanted;
    for (const SinkInput& in : seenInputs) {
      const auto failures = inputFailures.find(in.index);
      if (failures != inputFailures.end() && failures->second >= kMaxInputFailures) continue;
      if (selected(in)) wanted.push_back(in.index);
    }
    for (auto it = inputs.begin(); it != inputs.end();) {
      if (std::find(wanted.begin(), wanted.end(), it->first) == wanted.end()) {
        retire(it->second);
        it = inputs.erase(it);
      } else {
        ++it;
      }
    }
    for (std::uint32_t index : wanted) {
      if (inputs.contains(index)) continue;
      std::string why;
      SourcePtr src = openSource({}, index, &why);
      if (!src) {
        ++inputFailures[index];
        scheduleRetry();
        continue;
      }
      inputs.emplace(index, std::move(src));
    }
  }

  static void readable(pa_stream* s, std::size_t, void* u) {
    auto* src = static_cast<Source*>(u);
    Impl* self = src->owner;
    // Safe here: retired sources are detached, so the one calling is not
    // among them.
    self->retired.clear();
    self->drain(*src, s);
    // stop() from inside onBuffer left the callbacks for us to release.
    if (self->phase == Phase::stopped) self->callbacks = {};
  }

  // Blocks are timed from the stream's byte position, anchored to the
  // server's timing snapshots (PlayClock), rather than by the library's
  // "now minus latency": that interpolates the stream's time from the last
  // snapshot and never lets it go back, so after the process was stopped it
  // runs on as if no audio had been dropped meanwhile, and it catches up
  // only over seconds of sparse automatic updates. A snapshot tells where
  // the server's write index was and when; the sample there reached the
  // monitor then and is played once the sink's latency has passed.
  void askTiming(Source& src) {
    if (src.sinkInput != PA_INVALID_INDEX) return;  // mixed into the device's blocks, which carry the time
    if (src.timing && pa_operation_get_state(src.timing.get()) == PA_OPERATION_RUNNING) return;
    const std::int64_t now = base::monotonicMicros();
    if (src.timingAskedAt && now - *src.timingAskedAt < kTimingIntervalMicros) return;
    src.timingAskedAt = now;
    src.timing.reset(pa_stream_update_timing_info(src.stream.get(), &Impl::timingArrived, &src));
  }

  static void timingArrived(pa_stream* s, int success, void* u) {
    auto* src = static_cast<Source*>(u);
    const pa_timing_info* info = success ? pa_stream_get_timing_info(s) : nullptr;
    if (info == nullptr || info->write_index_corrupt) return;
    // The snapshot's time is on the system clock; its age carries it over.
    const std::int64_t taken = base::monotonicMicros() - static_cast<std::int64_t>(pa_timeval_age(&info->timestamp));
    std::int64_t played = taken;
    if (!pa_stream_is_suspended(s)) {
      played += static_cast<std::int64_t>(info->sink_usec) - static_cast<std::int64_t>(info->source_usec);
    }
    src->clock.anchor(info->write_index, played);
    // Where the next byte read lies in the server's count: a server that
    // drops audio on overflow may skip it there (PipeWire's does), leaving
    // our own count of the bytes behind.
    if (!info->read_index_corrupt) src->position = info->read_index;
  }

  void drain(Source& src, pa_stream* s) {
    askTiming(src);
    while (phase == Phase::running) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) {
        if (&src == device.get()) return end(Error{"audio capture failed: " + serverError(context.get())});
        return sourceEnded(&src);
      }
      if (n == 0) return;  // nothing queued
      // The block starts with the bytes of a frame split off the last one.
      const std::optional<std::int64_t> firstPlayed =
          src.clock.playedAt(src.position - static_cast<std::int64_t>(src.frames.pending()));
      src.position += static_cast<std::int64_t>(n);
      // Copied before the drop: the server's memory is only ours until then.
      std::shared_ptr<AudioBlock> block = take(src, data, n);
      if (pa_stream_drop(s) < 0) {
        if (&src == device.get()) return end(Error{"audio capture failed: " + serverError(context.get())});
        return sourceEnded(&src);
      }
      if (block && callbacks.onBuffer) {
        const auto count = static_cast<std::int64_t>(block->bytes.size() / frameBytes);
        // A mix holds its streams' audio a little behind the device's.
        std::optional<std::int64_t> played = firstPlayed;
        if (played) *played -= static_cast<std::int64_t>(mixLead) * 1'000'000 / rate;
        callbacks.onBuffer(std::make_shared<PulseSampleBuffer>(std::move(block), format,
                                                               static_cast<std::uint32_t>(channels), count, played));
      }
    }
  }

  // What a fragment of a source makes: a block to deliver (the device's
  // audio, or with a selection the mix for as long as it), or null.
  std::shared_ptr<AudioBlock> take(Source& src, const void* data, std::size_t n) {
    src.delivered = true;
    if (&src == nextDevice.get()) {
      // The new output device has audio: it takes over from the old one.
      retire(device);
      device = std::move(nextDevice);
      monitor = device->name;
    }
    if (&src != device.get()) {
      const std::size_t size = src.frames.wholeBytes(n);
      scratch.resize(size);
      src.frames.add(data, n, scratch.data());
      if (size > 0) {
        mix.add(src.sinkInput, reinterpret_cast<const float*>(scratch.data()), size / frameBytes);
      }
      return nullptr;
    }
    std::shared_ptr<AudioBlock> block = takeBlock(src.frames, data, n);
    mixLead = 0;
    if (block && selective()) {
      mixLead = mix.mix(reinterpret_cast<float*>(block->bytes.data()), block->bytes.size() / frameBytes);
    }
    return block;
  }

  // A block of the fragment's whole frames (with any partial frame from
  // before), or null when it completes none yet.
  std::shared_ptr<AudioBlock> takeBlock(FrameAssembler& frames, const void* data, std::size_t n) {
    const std::size_t size = frames.wholeBytes(n);
    if (size == 0) {
      frames.add(data, n, nullptr);
      return nullptr;
    }
    std::shared_ptr<AudioBlock> block = pool->take(size);
    frames.add(data, n, block->bytes.data());
    return block;
  }
};

PulseAudioCapture::PulseAudioCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseAudioCapture::~PulseAudioCapture() {
  if (!impl_ || !impl_->onLoopThread()) return;  // impl_'s destructor stops and frees
  // Destroyed from inside a callback: nothing runs after it returns, but the
  // event thread cannot end itself, and it still steps through the capture's
  // state on its way out of the callback. Another thread ends it and frees
  // that state once it has left.
  impl_->stop();
  std::thread([impl = std::move(impl_)]() mutable { impl.reset(); }).detach();
}

Result<std::unique_ptr<PulseAudioCapture>> PulseAudioCapture::open(int sampleRate, int channels,
                                                                   base::AudioSelection selection) {
  if (sampleRate <= 0 || static_cast<unsigned>(sampleRate) > PA_RATE_MAX || channels <= 0 ||
      static_cast<unsigned>(channels) > PA_CHANNELS_MAX) {
    return base::unexpected(Error{"audio format not supported: " + std::to_string(sampleRate) + " Hz, " +
                                  std::to_string(channels) + " channels"});
  }
  auto impl = std::make_unique<Impl>(sampleRate, channels, std::move(selection));
  if (auto e = impl->connect()) return base::unexpected(std::move(*e));
  return std::unique_ptr<PulseAudioCapture>(new PulseAudioCapture(std::move(impl)));
}

std::optional<Error> PulseAudioCapture::start(Callbacks callbacks) { return impl_->start(std::move(callbacks)); }
void PulseAudioCapture::stop() { impl_->stop(); }
int PulseAudioCapture::sampleRate() const { return impl_->rate; }
int PulseAudioCapture::channels() const { return impl_->channels; }
std::string PulseAudioCapture::sourceName() const {
  LoopLock lock(impl_->loop.get());
  return impl_->monitor;
}

}  // namespace vesk::platform::pulse
