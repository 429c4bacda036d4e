#include "platform/pulse/pulse_audio_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/monotonic_clock.h"
#include "pulse_server.h"
#include "stream/audio_extraction.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_PULSE_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VESK_PULSE_TEST_TSAN 1
#endif

#ifdef VESK_PULSE_TEST_TSAN
// libpulse is not instrumented: it recycles packets and publishes lazily made
// mutexes through its own lock-free lists, which ThreadSanitizer cannot see,
// so copies made inside it look like races. This ignores memory accesses by
// interceptors called from uninstrumented libraries only; their locking is
// still tracked, and races in our code (callbacks included) are still
// reported. Weak, so another test file may define the same defaults.
extern "C" __attribute__((weak)) const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace vesk::platform::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using backend::PulseServer;
using backend::ScopedEnvVars;

constexpr int kRate = 48000;
constexpr int kChannels = 2;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the callbacks delivered, checked as it arrives: every block must look
// like what the stream output and the audio extraction expect.
class Recorder {
 public:
  PulseAudioCapture::Callbacks callbacks() {
    return {[this](std::shared_ptr<SampleBuffer> b) { onBuffer(*b); }, [this](const Error& e) { onStop(e); }};
  }

  // Waits until pred() (evaluated under the lock) holds, or the timeout.
  bool waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, pred);
  }
  bool waitForFrames(std::size_t frames, std::chrono::milliseconds timeout) {
    return waitFor(timeout, [&] { return left_.size() >= frames; });
  }
  bool waitForStop(std::chrono::milliseconds timeout) {
    return waitFor(timeout, [&] { return stops_ > 0; });
  }

  std::size_t frames() const {
    std::lock_guard lock(mutex_);
    return left_.size();
  }
  int buffers() const {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  std::string stopMessage() const {
    std::lock_guard lock(mutex_);
    return stopMessage_;
  }
  Clock::time_point firstBufferAt() const {
    std::lock_guard lock(mutex_);
    return firstBufferAt_;
  }
  Clock::time_point stopAt() const {
    std::lock_guard lock(mutex_);
    return stopAt_;
  }
  int buffersAfterStop() const {
    std::lock_guard lock(mutex_);
    return buffersAfterStop_;
  }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }
  std::vector<std::int64_t> blockFrames() const {
    std::lock_guard lock(mutex_);
    return blockFrames_;
  }
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::vector<float> left() const {
    std::lock_guard lock(mutex_);
    return left_;
  }
  std::vector<float> right() const {
    std::lock_guard lock(mutex_);
    return right_;
  }

  // Called on the capture's thread in each block's or the stop's callback
  // (for tests that act from inside a callback).
  std::function<void()> afterBuffer;
  std::function<void()> afterStop;

 private:
  void fault(const std::string& what) { faults_.push_back(what); }

  // The test's action runs first, so that a waiting test sees its effect.
  void onBuffer(const SampleBuffer& b) {
    const auto now = Clock::now();
    if (afterBuffer) afterBuffer();
    {
      std::lock_guard lock(mutex_);
      if (buffers_ == 0) firstBufferAt_ = now;
      arrivals_.push_back(now);
      ++buffers_;
      if (stops_ > 0) ++buffersAfterStop_;
      check(b);
    }
    changed_.notify_all();
  }

  void check(const SampleBuffer& b) {
    if (!b.isValid()) fault("invalid buffer");
    if (b.sampleAttachmentsArray() != nullptr) fault("attachments");
    if (b.imageBuffer() != nullptr) fault("pixel buffer");
    const FormatDescription* f = b.formatDescription();
    if (f == nullptr || !f->streamBasicDescription) return fault("no audio format");
    const AudioStreamBasicDescription& a = *f->streamBasicDescription;
    if (a.sampleRate != kRate || a.formatFlags != kAudioFormatFlagIsFloat || a.channelsPerFrame != 2 ||
        a.bitsPerChannel != 32) {
      fault("format " + std::to_string(a.sampleRate) + "/" + std::to_string(a.formatFlags) + "/" +
            std::to_string(a.channelsPerFrame) + "/" + std::to_string(a.bitsPerChannel));
    }
    const std::int64_t frames = b.numSamples();
    if (frames <= 0) return fault("no frames");
    blockFrames_.push_back(frames);

    const std::int64_t needed = b.audioBufferListSizeNeeded();
    if (needed != static_cast<std::int64_t>(audio_buffer_list::bytesFor(1))) return fault("list size");
    std::vector<std::byte> tooSmall(static_cast<std::size_t>(needed) - 1);
    RetainedBlock none;
    if (b.fillAudioBufferList(tooSmall.data(), tooSmall.size(), 0, &none) == 0) fault("filled a short list");

    std::vector<std::byte> list(static_cast<std::size_t>(needed));
    RetainedBlock retained;
    if (b.fillAudioBufferList(list.data(), list.size(), kAudioBufferListAssure16ByteAlignment, &retained) != 0) {
      return fault("fill failed");
    }
    if (!retained) fault("no retained block");
    if (audio_buffer_list::numberBuffers(list.data()) != 1) return fault("buffer count");
    const AudioBuffer ab = audio_buffer_list::buffer(list.data(), 0);
    if (ab.numberChannels != 2) fault("buffer channels");
    if (ab.data == nullptr || ab.dataByteSize != static_cast<std::uint64_t>(frames) * 8) {
      return fault("buffer bytes " + std::to_string(ab.dataByteSize));
    }
    if (reinterpret_cast<std::uintptr_t>(ab.data) % 16 != 0) fault("alignment");

    // What the stream will write for this block is exactly the block, into
    // one payload buffer kept across the blocks as the stream keeps it.
    if (!stream::extractInterleavedStereoFloat32(b, payload_) || payload_.size() != ab.dataByteSize ||
        std::memcmp(payload_.data(), ab.data, ab.dataByteSize) != 0) {
      fault("extraction differs");
    }
    const auto* samples = static_cast<const float*>(ab.data);
    for (std::int64_t i = 0; i < frames; ++i) {
      left_.push_back(samples[2 * i]);
      right_.push_back(samples[2 * i + 1]);
    }
  }

  void onStop(const Error& e) {
    const auto now = Clock::now();
    if (afterStop) afterStop();
    {
      std::lock_guard lock(mutex_);
      if (stops_ == 0) stopAt_ = now;
      ++stops_;
      stopMessage_ = e.localizedDescription;
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int buffers_ = 0;
  int stops_ = 0;
  int buffersAfterStop_ = 0;
  std::string stopMessage_;
  Clock::time_point firstBufferAt_{};
  Clock::time_point stopAt_{};
  std::vector<std::string> faults_;
  std::vector<std::int64_t> blockFrames_;
  std::vector<Clock::time_point> arrivals_;
  std::vector<float> left_, right_;
  std::vector<std::uint8_t> payload_;
};

// A 16-bit stereo WAV file of a sine on both channels.
void writeToneWav(const std::string& path, double hz, double amplitude, double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  const std::uint32_t dataBytes = frames * 4;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(2);
  u32(kRate);
  u32(kRate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate);
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
    u16(static_cast<std::uint16_t>(s));
    u16(static_cast<std::uint16_t>(s));
  }
}

struct ToneStats {
  double rms = 0;
  int risingCrossings = 0;
};

// Over `length` samples starting `skip` samples after the first one louder
// than `threshold`; none when the signal is not that long.
std::optional<ToneStats> analyse(const std::vector<float>& x, std::size_t skip, std::size_t length,
                                 float threshold = 0.05f) {
  const auto onset = std::find_if(x.begin(), x.end(), [&](float v) { return std::fabs(v) > threshold; });
  if (onset == x.end()) return std::nullopt;
  const auto begin = static_cast<std::size_t>(onset - x.begin()) + skip;
  if (begin + length > x.size()) return std::nullopt;
  ToneStats s;
  double sum = 0;
  for (std::size_t i = begin; i < begin + length; ++i) {
    sum += double{x[i]} * x[i];
    if (i > begin && x[i - 1] < 0 && x[i] >= 0) ++s.risingCrossings;
  }
  s.rms = std::sqrt(sum / static_cast<double>(length));
  return s;
}

class PulseAudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = PulseServer::start(&why);
    ASSERT_TRUE(server_) << why;
  }

  std::unique_ptr<PulseAudioCapture> openCapture() {
    auto r = PulseAudioCapture::open(kRate, kChannels);
    if (!r) {
      ADD_FAILURE() << r.error().localizedDescription;
      return nullptr;
    }
    return std::move(r).value();
  }

  std::unique_ptr<PulseServer> server_;
};

TEST_F(PulseAudioCaptureTest, RecordsWhatTheDefaultSinkPlays) {
  const auto openedAt = Clock::now();
  auto capture = openCapture();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->sourceName(), std::string(PulseServer::kSink) + ".monitor");
  EXPECT_EQ(capture->sampleRate(), kRate);
  EXPECT_EQ(capture->channels(), kChannels);

  Recorder rec;
  ASSERT_EQ(capture->start(rec.callbacks()), std::nullopt);
  ASSERT_TRUE(rec.waitForFrames(1, 8s)) << "no audio within 8 s";
  const auto firstAt = rec.firstBufferAt();
  std::printf("[ timing   ] open() to first audio block: %.0f ms\n", ms(firstAt - openedAt));

  // Silence before anything plays.
  ASSERT_TRUE(rec.waitForFrames(kRate / 10, 3s));
  for (float v : rec.left()) ASSERT_EQ(v, 0.0f);

  const std::string wav = server_->directory() + "/tone.wav";
  writeToneWav(wav, 440, 0.5, 1.5);
  const pid_t player = server_->spawnClient({"paplay", "-d", PulseServer::kSink, wav});
  ASSERT_GT(player, 0);
  EXPECT_EQ(PulseServer::waitClient(player, 10s), 0) << "paplay failed";
  // paplay returns once the tone has drained into the sink; its monitor has
  // delivered it a few blocks later.
  std::this_thread::sleep_for(100ms);

  const std::vector<float> left = rec.left(), right = rec.right();
  for (const auto* channel : {&left, &right}) {
    auto stats = analyse(*channel, kRate / 20, kRate);  // 1 s, from 50 ms after the onset
    ASSERT_TRUE(stats) << "tone not captured: " << channel->size() << " frames";
    EXPECT_NEAR(stats->rms, 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(stats->risingCrossings, 440, 2);
  }

  // Blocks of about 10 ms, and nothing dropped: the frames delivered keep
  // pace with the wall clock.
  const std::vector<std::int64_t> sizes = rec.blockFrames();
  ASSERT_FALSE(sizes.empty());
  std::vector<std::int64_t> sorted = sizes;
  std::sort(sorted.begin(), sorted.end());
  const std::int64_t median = sorted[sorted.size() / 2];
  std::printf("[ timing   ] %zu blocks, median %lld frames, largest %lld frames\n", sizes.size(),
              static_cast<long long>(median), static_cast<long long>(sorted.back()));
  EXPECT_GE(median, kRate / 200);  // 5 ms
  EXPECT_LE(median, kRate / 50);   // 20 ms
  // Delivered as it plays, not in bursts: blocks come in steadily once
  // flowing.
  const std::vector<Clock::time_point> arrivals = rec.arrivals();
  std::vector<double> gaps;
  for (std::size_t i = 1; i < arrivals.size(); ++i) gaps.push_back(ms(arrivals[i] - arrivals[i - 1]));
  std::sort(gaps.begin(), gaps.end());
  ASSERT_FALSE(gaps.empty());
  std::printf("[ timing   ] gaps between blocks: median %.1f ms, largest %.1f ms\n", gaps[gaps.size() / 2],
              gaps.back());
  EXPECT_LE(gaps.back(), 150.0) << "audio came in bursts";
  const double elapsed = std::chrono::duration<double>(Clock::now() - firstAt).count();
  const double delivered = static_cast<double>(rec.frames()) / kRate;
  EXPECT_NEAR(delivered, elapsed, 0.1) << "seconds of audio vs. seconds passed";

  capture->stop();
  const int buffersAtStop = rec.buffers();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.buffers(), buffersAtStop) << "a block arrived after stop() returned";
  EXPECT_EQ(rec.stops(), 0);
  EXPECT_EQ(rec.faults(), std::vector<std::string>{});
}

// What a test does from inside a callback.
enum class Inside { nothing, stop, destroy };

// Every way the server can end a running capture: exactly one onStop, soon,
// with a description of what went away, and nothing after it. (A sink going
// away does not end it: see FollowsTheOutputDevice.)
TEST(PulseAudioCaptureEndTest, ServerGoingAwayStopsOnce) {
  struct Case {
    const char* name;
    std::function<bool(PulseServer&)> prepare;  // before the capture starts
    std::function<bool(PulseServer&)> act;
    const char* expected;  // start of the description
    bool waitForAudio;     // act mid-flow, or right after start()
    Inside inside;         // what onStop itself does
  };
  const auto nothing = [](PulseServer&) { return true; };
  // With no sink left the capture waits for one; the server's going still
  // ends it.
  const auto unloadTheSink = [](PulseServer& s) { return s.pactl({"unload-module", "module-null-sink"}) == 0; };
  const auto kill = [](PulseServer& s) { return s.terminate(SIGKILL); };
  const Case cases[] = {
      {"kill the server", nothing, kill, "audio server connection lost", true, Inside::stop},
      {"terminate the server", nothing, [](PulseServer& s) { return s.terminate(SIGTERM); },
       "audio server connection lost", false, Inside::destroy},
      {"kill the server after its last sink went away", nothing,
       [&](PulseServer& s) {
         if (!unloadTheSink(s)) return false;
         std::this_thread::sleep_for(300ms);
         return kill(s);
       },
       "audio server connection lost", true, Inside::nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto server = PulseServer::start(&why);
    ASSERT_TRUE(server) << why;
    ASSERT_TRUE(c.prepare(*server));
    auto opened = PulseAudioCapture::open(kRate, kChannels);
    ASSERT_TRUE(opened) << opened.error().localizedDescription;
    auto& capture = *opened;

    Recorder rec;
    if (c.inside == Inside::stop) rec.afterStop = [&] { capture->stop(); };
    if (c.inside == Inside::destroy) rec.afterStop = [&] { capture.reset(); };
    ASSERT_EQ(capture->start(rec.callbacks()), std::nullopt);
    if (c.waitForAudio) {
      ASSERT_TRUE(rec.waitForFrames(1, 8s)) << "no audio within 8 s";
    }

    const auto actedAt = Clock::now();
    ASSERT_TRUE(c.act(*server));
    ASSERT_TRUE(rec.waitForStop(1s)) << "no onStop within 1 s";
    std::printf("[ timing   ] %s to onStop: %.1f ms\n", c.name, ms(rec.stopAt() - actedAt));
    EXPECT_EQ(rec.stopMessage().rfind(c.expected, 0), 0u) << rec.stopMessage();

    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.stops(), 1);
    EXPECT_EQ(rec.buffersAfterStop(), 0);
    if (capture) {
      capture->stop();
      capture->stop();
    }
    EXPECT_EQ(rec.stops(), 1);
    EXPECT_EQ(rec.faults(), std::vector<std::string>{});
  }
}

// The amplitude of the `hz` component of x[begin, begin + n) (Goertzel).
double toneAmplitude(const std::vector<float>& x, std::size_t begin, std::size_t n, double hz) {
  const double c = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = begin; i < begin + n; ++i) {
    const double s = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

// The longest run of silent frames (|x| below 1e-3) in x[begin, end), in ms.
double longestSilenceMs(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  std::size_t run = 0, longest = 0;
  for (std::size_t i = begin; i < end && i < x.size(); ++i) {
    run = std::fabs(x[i]) < 1e-3f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return 1000.0 * static_cast<double>(longest) / kRate;
}

// Polls pred until it holds or the time is up.
bool eventually(std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Opens and starts a capture into `rec` and waits for a second of audio
// after the first block; null (with the failure added) when that fails.
std::unique_ptr<PulseAudioCapture> startFlowing(Recorder& rec, base::AudioSelection selection = {}) {
  auto opened = PulseAudioCapture::open(kRate, kChannels, std::move(selection));
  if (!opened) {
    ADD_FAILURE() << opened.error().localizedDescription;
    return nullptr;
  }
  std::unique_ptr<PulseAudioCapture> capture = std::move(opened).value();
  if (auto e = capture->start(rec.callbacks())) {
    ADD_FAILURE() << e->localizedDescription;
    return nullptr;
  }
  if (!rec.waitForFrames(1, 8s) || !rec.waitForFrames(rec.frames() + kRate, 3s)) {
    ADD_FAILURE() << "no flowing audio within 11 s: " << rec.frames() << " frames";
    return nullptr;
  }
  return capture;
}

constexpr const char* kSecondSink = "vesk_second_sink";
constexpr double kToneAmplitude = 0.3;

bool loadSink(PulseServer& s, const std::string& name) {
  return s.pactl({"load-module", "module-null-sink", "sink_name=" + name, "format=float32le", "rate=48000",
                  "channels=2"}) == 0;
}

bool loadSecondSink(PulseServer& s) { return loadSink(s, kSecondSink); }

// The server's record streams (source outputs) on the named sinks'
// monitors, by index; none when the server cannot be asked.
std::vector<int> recordStreamsOn(PulseServer& s, const std::vector<std::string>& sinks) {
  std::string sources, outputs;
  if (s.pactl({"list", "short", "sources"}, &sources) != 0) return {};
  if (s.pactl({"list", "short", "source-outputs"}, &outputs) != 0) return {};
  std::vector<std::string> monitors;  // their sources' indices
  std::istringstream sourceLines(sources);
  for (std::string index, name, rest; sourceLines >> index >> name && std::getline(sourceLines, rest);) {
    for (const std::string& sink : sinks) {
      if (name == sink + ".monitor") monitors.push_back(index);
    }
  }
  std::vector<int> streams;
  std::istringstream outputLines(outputs);
  for (std::string index, source, rest; outputLines >> index >> source && std::getline(outputLines, rest);) {
    if (std::find(monitors.begin(), monitors.end(), source) != monitors.end()) streams.push_back(std::stoi(index));
  }
  return streams;
}

// The capture follows the user's output device: a new default sink's
// monitor takes over, and a recorded sink that goes away gives way to the
// next default. Each sink plays its own tone throughout, so the audio shows
// which one was recorded when, and how long nothing came. So does an
// exclude selection, whose playing streams are those of the default sink:
// after the change, the new sink's player is recorded through its own monitor.
TEST(PulseAudioCaptureFollowTest, FollowsTheOutputDevice) {
  struct Case {
    const char* name;
    std::function<bool(PulseServer&)> act;
  };
  const Case cases[] = {
      {"the default sink changes",
       [](PulseServer& s) {
         return s.pactl({"set-default-sink", kSecondSink}) == 0;
       }},
      {"the recorded sink is unloaded",
       [](PulseServer& s) {
         const int module = s.moduleIndex(std::string("sink_name=") + PulseServer::kSink);
         return module >= 0 && s.pactl({"unload-module", std::to_string(module)}) == 0;
       }},
  };
  for (const auto& [c, selective] :
       {std::pair{cases[0], false}, std::pair{cases[1], false}, std::pair{cases[0], true}, std::pair{cases[1], true}}) {
    SCOPED_TRACE(std::string(c.name) + (selective ? ", excluding a process that plays nothing" : ""));
    std::string why;
    auto server = PulseServer::start(&why);
    ASSERT_TRUE(server) << why;
    ASSERT_TRUE(loadSecondSink(*server));
    const std::string low = server->directory() + "/440.wav", high = server->directory() + "/1000.wav";
    writeToneWav(low, 440, kToneAmplitude, 8);
    writeToneWav(high, 1000, kToneAmplitude, 8);
    const pid_t first = server->spawnClient({"paplay", "-d", PulseServer::kSink, low});
    const pid_t second = server->spawnClient({"paplay", "-d", kSecondSink, high});
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    const pid_t bystander = server->spawnClient({"sleep", "30"});
    ASSERT_GT(bystander, 0);
    base::AudioSelection selection;
    if (selective) selection = {base::AudioSelection::Mode::exclude, {bystander}};
    Recorder rec;
    const auto capture = startFlowing(rec, selection);
    ASSERT_TRUE(capture);
    const std::size_t before = rec.frames();

    const auto actedAt = Clock::now();
    ASSERT_TRUE(c.act(*server));
    EXPECT_TRUE(eventually(5s, [&] { return capture->sourceName() == std::string(kSecondSink) + ".monitor"; }))
        << capture->sourceName();
    const std::size_t after = rec.frames();
    ASSERT_TRUE(rec.waitForFrames(after + kRate, 5s)) << "audio stopped after the change";
    EXPECT_EQ(rec.stops(), 0) << rec.stopMessage();

    // Before: the first sink's tone alone. After: the second sink's tone
    // (the first one's may follow it there: the server moves streams that
    // chose no sink of their own to the new default, and rescues those of a
    // sink that goes away).
    const std::vector<float> left = rec.left();
    EXPECT_NEAR(toneAmplitude(left, before - kRate / 2, kRate / 2, 440), kToneAmplitude, 0.02);
    EXPECT_LT(toneAmplitude(left, before - kRate / 2, kRate / 2, 1000), 0.003);
    EXPECT_NEAR(toneAmplitude(left, after + kRate / 2, kRate / 2, 1000), kToneAmplitude, 0.02);
    // What the change cost: silence delivered, and time with nothing
    // delivered at all.
    const double silent = longestSilenceMs(left, before, after + kRate / 2);
    double missing = 0;
    const std::vector<Clock::time_point> arrivals = rec.arrivals();
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
      if (arrivals[i] > actedAt) missing = std::max(missing, ms(arrivals[i] - std::max(arrivals[i - 1], actedAt)));
    }
    std::printf("[ timing   ] %s%s: longest silence %.1f ms, longest wait between blocks %.1f ms\n", c.name,
                selective ? " (exclude)" : "", silent, missing);
    // The server's null sink takes up to its 2 s latency to start a new
    // monitor; a real device or PipeWire is much quicker.
    EXPECT_LT(silent + missing, 2500.0);

    capture->stop();
    EXPECT_EQ(rec.faults(), std::vector<std::string>{});
    PulseServer::waitClient(first, 1ms);
    PulseServer::waitClient(second, 1ms);
    PulseServer::waitClient(bystander, 1ms);
  }
}

// Starts `sh -c script` against the server; the shell's pid, the parent of
// whatever the script starts.
pid_t spawnShell(PulseServer& s, const std::string& script) { return s.spawnClient({"sh", "-c", script}); }

// A change of the default sink that is taken back before the new sink's
// monitor has delivered anything leaves the capture where it was: the new
// monitor, opened meanwhile, is closed, and cannot take over later. The new
// sink is suspended, so its monitor delivers nothing until it is resumed.
TEST(PulseAudioCaptureFollowTest, ADefaultChangeTakenBackLeavesTheRecordingWhereItWas) {
  std::string why;
  auto server = PulseServer::start(&why);
  ASSERT_TRUE(server) << why;
  ASSERT_TRUE(loadSecondSink(*server));
  ASSERT_EQ(server->pactl({"suspend-sink", kSecondSink, "1"}), 0);
  Recorder rec;
  const auto capture = startFlowing(rec);
  ASSERT_TRUE(capture);
  const std::string first = std::string(PulseServer::kSink) + ".monitor";

  ASSERT_EQ(server->pactl({"set-default-sink", kSecondSink}), 0);
  ASSERT_TRUE(eventually(5s, [&] { return recordStreamsOn(*server, {kSecondSink}).size() == 1; }))
      << "the new default sink's monitor was not opened";
  EXPECT_EQ(capture->sourceName(), first) << "the new monitor took over without delivering";
  ASSERT_EQ(server->pactl({"set-default-sink", PulseServer::kSink}), 0);
  EXPECT_TRUE(eventually(5s, [&] { return recordStreamsOn(*server, {kSecondSink}).empty(); }))
      << "the monitor of a sink no longer the default is still recorded";

  // Resumed, that sink's monitor would deliver: nothing of it is recorded.
  ASSERT_EQ(server->pactl({"suspend-sink", kSecondSink, "0"}), 0);
  const std::size_t resumed = rec.frames();
  ASSERT_TRUE(rec.waitForFrames(resumed + kRate, 5s)) << "audio stopped";
  EXPECT_EQ(capture->sourceName(), first);
  EXPECT_EQ(rec.stops(), 0) << rec.stopMessage();
  capture->stop();
  EXPECT_EQ(rec.faults(), std::vector<std::string>{});
}

// With every sink gone the capture waits; a sink that then arrives becomes
// the default, and its monitor is recorded.
TEST(PulseAudioCaptureFollowTest, ASinkArrivingAfterTheLastWentAwayIsRecorded) {
  std::string why;
  auto server = PulseServer::start(&why);
  ASSERT_TRUE(server) << why;
  Recorder rec;
  const auto capture = startFlowing(rec);
  ASSERT_TRUE(capture);
  ASSERT_EQ(server->pactl({"unload-module", "module-null-sink"}), 0);
  std::this_thread::sleep_for(500ms);
  const std::size_t waiting = rec.frames();
  ASSERT_TRUE(loadSecondSink(*server));
  const std::string wav = server->directory() + "/440.wav";
  writeToneWav(wav, 440, kToneAmplitude, 30);
  const pid_t player = server->spawnClient({"paplay", "-d", kSecondSink, wav});
  ASSERT_GT(player, 0);
  EXPECT_TRUE(eventually(5s, [&] { return capture->sourceName() == std::string(kSecondSink) + ".monitor"; }))
      << capture->sourceName();
  ASSERT_TRUE(rec.waitForFrames(waiting + kRate, 5s)) << "no audio from the new sink";
  // Its tone, once it flows.
  const std::size_t flowing = rec.frames();
  ASSERT_TRUE(rec.waitForFrames(flowing + kRate / 2, 3s));
  EXPECT_NEAR(toneAmplitude(rec.left(), flowing, kRate / 2, 440), kToneAmplitude, 0.02);
  EXPECT_EQ(rec.stops(), 0) << rec.stopMessage();
  capture->stop();
  EXPECT_EQ(rec.faults(), std::vector<std::string>{});
  PulseServer::waitClient(player, 1ms);
}

// A playing stream whose monitor ends before it has delivered anything is
// tried again, three times in all, and then left out. Its sinks are
// suspended, so its monitor never delivers, and moving it to the other sink
// ends its monitor (the server ends the monitors of a stream it moves).
TEST(PulseAudioCaptureSelectionTest, AStreamWhoseMonitorKeepsEndingIsTriedThreeTimes) {
  std::string why;
  auto server = PulseServer::start(&why);
  ASSERT_TRUE(server) << why;
  const std::string sinks[] = {"vesk_suspended_a", "vesk_suspended_b"};
  for (const std::string& sink : sinks) {
    ASSERT_TRUE(loadSink(*server, sink));
    ASSERT_EQ(server->pactl({"suspend-sink", sink, "1"}), 0);
  }
  const pid_t player =
      spawnShell(*server, "exec pacat -d " + sinks[0] + " --format=float32le --rate=48000 --channels=2 < /dev/zero");
  ASSERT_GT(player, 0);
  std::string input;  // the player's sink input
  ASSERT_TRUE(eventually(5s, [&] {
    std::string list;
    server->pactl({"list", "short", "sink-inputs"}, &list);
    input = list.substr(0, list.find_first_of(" \t"));
    return !input.empty();
  })) << "the player does not play";

  auto opened = PulseAudioCapture::open(kRate, kChannels, {base::AudioSelection::Mode::only, {player}});
  ASSERT_TRUE(opened) << opened.error().localizedDescription;
  const std::unique_ptr<PulseAudioCapture> capture = std::move(opened).value();
  Recorder rec;
  ASSERT_EQ(capture->start(rec.callbacks()), std::nullopt);
  const std::vector<std::string> both(std::begin(sinks), std::end(sinks));
  std::vector<int> tried;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    int monitor = -1;
    ASSERT_TRUE(eventually(5s, [&] {
      for (const int stream : recordStreamsOn(*server, both)) {
        if (std::find(tried.begin(), tried.end(), stream) == tried.end()) monitor = stream;
      }
      return monitor >= 0;
    })) << "the stream's monitor was not opened again";
    tried.push_back(monitor);
    ASSERT_EQ(server->pactl({"move-sink-input", input, sinks[attempt % 2]}), 0);
    ASSERT_TRUE(eventually(5s, [&] {
      const auto streams = recordStreamsOn(*server, both);
      return std::find(streams.begin(), streams.end(), monitor) == streams.end();
    })) << "the move did not end the monitor";
  }
  // The retries come 100 ms apart; none comes after the third.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(recordStreamsOn(*server, both), std::vector<int>{}) << "tried a fourth time";
  EXPECT_EQ(rec.stops(), 0) << rec.stopMessage();
  capture->stop();
  PulseServer::waitClient(player, 1ms);
}

// Two players of known tones, each under a shell of its own, and captures
// with a selection of them: the 440 Hz one plays throughout, the 1000 Hz one
// starts once the capture runs and ends while the other still plays.
TEST(PulseAudioCaptureSelectionTest, RecordsTheSelectedProcessesStreams) {
  using Mode = base::AudioSelection::Mode;
  enum class Named { low, high, neither };
  struct Case {
    const char* name;
    Mode mode;
    Named named;
    bool lowHeard, highHeard;
  };
  const Case cases[] = {
      {"exclude the 1000 Hz player", Mode::exclude, Named::high, true, false},
      {"only the 1000 Hz player", Mode::only, Named::high, false, true},
      {"exclude the 440 Hz player", Mode::exclude, Named::low, false, true},
      {"exclude neither", Mode::exclude, Named::neither, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto server = PulseServer::start(&why);
    ASSERT_TRUE(server) << why;
    const std::string dir = server->directory();
    writeToneWav(dir + "/440.wav", 440, kToneAmplitude, 10);
    writeToneWav(dir + "/1000.wav", 1000, kToneAmplitude, 2);
    const std::string sink = PulseServer::kSink;
    const pid_t low = spawnShell(*server, "paplay -d " + sink + " " + dir + "/440.wav & wait");
    const pid_t high = spawnShell(*server, "while [ ! -e " + dir + "/go ]; do sleep 0.02; done; paplay -d " + sink +
                                               " " + dir + "/1000.wav & wait");
    ASSERT_GT(low, 0);
    ASSERT_GT(high, 0);
    std::string modulesBefore;
    ASSERT_EQ(server->pactl({"list", "short", "modules"}, &modulesBefore), 0);

    // Neither: a process that plays nothing (this test's own process would
    // not do: it is the players' ancestor).
    const pid_t bystander = server->spawnClient({"sleep", "30"});
    ASSERT_GT(bystander, 0);
    const std::int64_t named = c.named == Named::low ? low : c.named == Named::high ? high : bystander;
    Recorder rec;
    const auto capture = startFlowing(rec, base::AudioSelection{c.mode, {named}});
    ASSERT_TRUE(capture);
    const std::size_t lowAlone = rec.frames();

    std::ofstream(dir + "/go").put('\n');  // the 1000 Hz player starts mid-capture
    ASSERT_TRUE(rec.waitForFrames(lowAlone + kRate, 3s));
    const std::size_t both = rec.frames();
    std::string modulesDuring;
    ASSERT_EQ(server->pactl({"list", "short", "modules"}, &modulesDuring), 0);
    EXPECT_EQ(modulesDuring, modulesBefore) << "the capture changed the server's modules";
    ASSERT_EQ(PulseServer::waitClient(high, 5s), 0) << "the 1000 Hz player failed";
    const std::size_t ended = rec.frames();
    ASSERT_TRUE(rec.waitForFrames(ended + kRate / 2, 3s));
    EXPECT_EQ(rec.stops(), 0) << rec.stopMessage();

    const std::vector<float> left = rec.left();
    const auto heard = [&](std::size_t at, double hz, bool expected) {
      const double a = toneAmplitude(left, at - kRate / 2, kRate / 2, hz);
      if (expected) {
        EXPECT_NEAR(a, kToneAmplitude, 0.02) << hz << " Hz before frame " << at;
      } else {
        EXPECT_LT(a, 0.003) << hz << " Hz before frame " << at;
      }
    };
    heard(lowAlone, 440, c.lowHeard);
    heard(lowAlone, 1000, false);
    heard(both, 440, c.lowHeard);
    heard(both, 1000, c.highHeard);
    heard(ended + kRate / 2, 440, c.lowHeard);
    heard(ended + kRate / 2, 1000, false);
    if (c.lowHeard) {
      // The other player's end leaves no gap in this one: every 5 ms around
      // it carries the tone.
      for (std::size_t at = ended - kRate / 4; at + kRate / 200 <= ended + kRate / 2; at += kRate / 200) {
        double sum = 0;
        for (std::size_t i = at; i < at + kRate / 200; ++i) sum += double{left[i]} * left[i];
        ASSERT_GT(std::sqrt(sum / (kRate / 200)), 0.15)
            << "a gap at " << (static_cast<double>(at) - static_cast<double>(ended)) / kRate << " s from the end";
      }
    }
    capture->stop();
    EXPECT_EQ(rec.faults(), std::vector<std::string>{});
    PulseServer::waitClient(low, 1ms);
    PulseServer::waitClient(bystander, 1ms);
  }
}

TEST_F(PulseAudioCaptureTest, StoppingOrDestroyingFromInsideABlockEndsDelivery) {
  for (Inside inside : {Inside::stop, Inside::destroy}) {
    SCOPED_TRACE(inside == Inside::stop ? "stop" : "destroy");
    auto capture = openCapture();
    ASSERT_TRUE(capture);
    Recorder rec;
    rec.afterBuffer = [&] {
      if (inside == Inside::stop) capture->stop();
      if (inside == Inside::destroy) capture.reset();
    };
    ASSERT_EQ(capture->start(rec.callbacks()), std::nullopt);
    ASSERT_TRUE(rec.waitForFrames(1, 8s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.buffers(), 1);
    EXPECT_EQ(rec.stops(), 0);
    EXPECT_EQ(rec.faults(), std::vector<std::string>{});
    if (capture) {
      capture->stop();
      EXPECT_TRUE(capture->start(rec.callbacks()).has_value()) << "a stopped capture does not start again";
    }
  }
}

// Each block's capture time against when it was delivered, after the
// capture's thread was held up long enough for the server to drop audio, as
// when the process is stopped (SIGSTOP) for a while. The capture runs at
// 192 kHz with 6 channels, so that the server's queue for it (4 MB) fills in
// under a second of the hold-up. A block is never timed after its delivery
// by more than the monitor's lead over the playing, the backlog that
// waited carries the time it was played, and a second after the hold-up the
// times are right again.
TEST_F(PulseAudioCaptureTest, CaptureTimesStayTrueAfterTheThreadWasHeldUp) {
  constexpr int kHighRate = 384000;
  constexpr int kManyChannels = 6;
  constexpr std::int64_t kHoldUpMicros = 3'000'000;
  constexpr std::int64_t kSlackMicros = 25'000;
  struct Block {
    std::int64_t deliveredAt;
    std::optional<std::int64_t> capturedAt;
  };
  std::mutex mutex;
  std::vector<Block> blocks;
  std::optional<std::int64_t> heldUpUntil;
  auto opened = PulseAudioCapture::open(kHighRate, kManyChannels);
  ASSERT_TRUE(opened) << opened.error().localizedDescription;
  std::unique_ptr<PulseAudioCapture> capture = std::move(opened).value();
  PulseAudioCapture::Callbacks callbacks{[&](std::shared_ptr<SampleBuffer> b) {
                                           const std::int64_t now = base::monotonicMicros();
                                           std::lock_guard lock(mutex);
                                           blocks.push_back({now, b->presentationTimeMicros()});
                                           // After half a second of audio, once: nothing is read meanwhile.
                                           if (heldUpUntil || now - blocks.front().deliveredAt < 500'000) return;
                                           std::this_thread::sleep_for(std::chrono::microseconds(kHoldUpMicros));
                                           heldUpUntil = base::monotonicMicros();
                                         },
                                         [](const Error&) {}};
  const std::optional<Error> failed = capture->start(std::move(callbacks));
  ASSERT_FALSE(failed) << failed->localizedDescription;
  ASSERT_TRUE(eventually(12s, [&] {
    std::lock_guard lock(mutex);
    return heldUpUntil && blocks.back().deliveredAt - *heldUpUntil > 1'500'000;
  })) << "no audio 1.5 s after the hold-up";
  capture->stop();

  std::lock_guard lock(mutex);
  std::int64_t worstAhead = 0, worstLate = 0;
  std::optional<std::int64_t> firstAfter;
  for (const Block& b : blocks) {
    ASSERT_TRUE(b.capturedAt) << "a block without a capture time";
    const std::int64_t lag = b.deliveredAt - *b.capturedAt;
    EXPECT_GE(lag, -kSlackMicros) << "timed " << -lag / 1000 << " ms after its delivery, "
                                  << (b.deliveredAt - *heldUpUntil) / 1000 << " ms after the hold-up";
    worstAhead = std::max(worstAhead, -lag);
    if (b.deliveredAt >= *heldUpUntil && !firstAfter) firstAfter = lag;
    const bool settled = b.deliveredAt < *heldUpUntil - kHoldUpMicros || b.deliveredAt > *heldUpUntil + 1'000'000;
    if (!settled) continue;
    EXPECT_LE(lag, kSlackMicros) << "timed " << lag / 1000 << " ms before its delivery, "
                                 << (b.deliveredAt - *heldUpUntil) / 1000 << " ms after the hold-up";
    worstLate = std::max(worstLate, lag);
  }
  ASSERT_TRUE(firstAfter);
  // The first block after the hold-up waited through it.
  EXPECT_GE(*firstAfter, kHoldUpMicros - 100'000);
  std::printf(
      "[ timing   ] first block after a %.0f ms hold-up: %.1f ms old; otherwise at most %.1f ms old and %.1f ms "
      "ahead\n",
      kHoldUpMicros / 1e3, *firstAfter / 1e3, worstLate / 1e3, worstAhead / 1e3);
}

TEST_F(PulseAudioCaptureTest, LifecycleWithoutAudio) {
  {
    auto capture = openCapture();
    ASSERT_TRUE(capture);
  }  // destroyed without start
  {
    auto capture = openCapture();
    ASSERT_TRUE(capture);
    capture->stop();
    capture->stop();
    Recorder rec;
    const auto e = capture->start(rec.callbacks());
    ASSERT_TRUE(e);
    EXPECT_NE(e->localizedDescription.find("stopped"), std::string::npos) << e->localizedDescription;
  }
  {
    auto capture = openCapture();
    ASSERT_TRUE(capture);
    Recorder rec;
    ASSERT_EQ(capture->start(rec.callbacks()), std::nullopt);
    EXPECT_TRUE(capture->start(rec.callbacks()).has_value()) << "started twice";
  }  // destroyed while running: the destructor stops
  {
    // Several captures at once, each with its own connection.
    auto a = openCapture(), b = openCapture();
    ASSERT_TRUE(a && b);
    Recorder ra, rb;
    ASSERT_EQ(a->start(ra.callbacks()), std::nullopt);
    ASSERT_EQ(b->start(rb.callbacks()), std::nullopt);
    a->stop();
    b->stop();
    EXPECT_EQ(ra.stops() + rb.stops(), 0);
  }
}

TEST_F(PulseAudioCaptureTest, OpenRefusesFormatsAndServersWithoutOutput) {
  struct Case {
    int rate;
    int channels;
  };
  for (const Case& c :
       {Case{0, 2}, Case{-48000, 2}, Case{48000, 0}, Case{48000, -1}, Case{48000, 33}, Case{100000000, 2}}) {
    auto r = PulseAudioCapture::open(c.rate, c.channels);
    ASSERT_FALSE(r) << c.rate << " Hz × " << c.channels;
    EXPECT_EQ(r.error().localizedDescription.rfind("audio format not supported: ", 0), 0u)
        << r.error().localizedDescription;
  }

  ASSERT_EQ(server_->pactl({"unload-module", "module-null-sink"}), 0);
  auto r = PulseAudioCapture::open(kRate, kChannels);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().localizedDescription.rfind("no audio output: ", 0), 0u) << r.error().localizedDescription;
  std::printf("[ message  ] without a sink: %s\n", r.error().localizedDescription.c_str());
}

// A socket that accepts connections and never says a word.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// No server to talk to: open() says so within a bounded time, and never
// starts a server of its own.
TEST(PulseAudioCaptureNoServerTest, OpenFailsQuicklyAndClearly) {
  char tmpl[] = "/tmp/vesk-nopulse-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/home");
  std::filesystem::create_directories(dir + "/runtime");
  std::ofstream(dir + "/client.conf") << "autospawn = no\n";
  SilentSocket silent(dir + "/silent");
  ASSERT_TRUE(silent.ok());

  struct Case {
    const char* name;
    std::optional<std::string> server;
    const char* mentions;  // in the description, after "no audio server: "
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"missing socket", "unix:" + dir + "/nothing-here", "Connection refused", 1000ms},
      {"silent socket", "unix:" + dir + "/silent", "no answer", 4500ms},
      {"nothing in the usual places", std::nullopt, "Connection refused", 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvVars env({{"PULSE_SERVER", c.server},
                       {"PULSE_CLIENTCONFIG", dir + "/client.conf"},
                       {"PULSE_RUNTIME_PATH", dir + "/runtime"},
                       {"PULSE_STATE_PATH", dir + "/runtime"},
                       {"PULSE_COOKIE", dir + "/runtime/cookie"},
                       {"XDG_RUNTIME_DIR", dir + "/runtime"},
                       {"HOME", dir + "/home"},
                       {"DISPLAY", std::nullopt}});
    const auto began = Clock::now();
    auto r = PulseAudioCapture::open(kRate, kChannels);
    const auto took = Clock::now() - began;
    if (!c.server && r) {
      GTEST_SKIP() << "a system-wide audio server answers on this machine";
    }
    ASSERT_FALSE(r);
    const std::string& what = r.error().localizedDescription;
    EXPECT_EQ(what.rfind("no audio server: ", 0), 0u) << what;
    EXPECT_NE(what.find(c.mentions), std::string::npos) << what;
    EXPECT_LT(took, c.within) << ms(took) << " ms";
    std::printf("[ timing   ] %s: failed after %.0f ms: %s\n", c.name, ms(took), what.c_str());
  }
  std::filesystem::remove_all(dir);
}

// Without PULSE_SERVER, the server named in client.conf is the one used
// (and without that line, nothing answers in the usual places).
TEST_F(PulseAudioCaptureTest, FindsTheServerThroughClientConf) {
  const std::string elsewhere = server_->directory() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::string conf;
    bool found;
  };
  const Case cases[] = {
      {"named", "autospawn = no\ndefault-server = unix:" + server_->socketPath() + "\n", true},
      {"not named", "autospawn = no\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conf = elsewhere + "/client.conf";
    std::ofstream(conf) << c.conf;
    ScopedEnvVars env({{"PULSE_SERVER", std::nullopt},
                       {"PULSE_CLIENTCONFIG", conf},
                       {"PULSE_RUNTIME_PATH", elsewhere},
                       {"XDG_RUNTIME_DIR", elsewhere},
                       {"DISPLAY", std::nullopt}});
    auto r = PulseAudioCapture::open(kRate, kChannels);
    ASSERT_EQ(r.has_value(), c.found) << (r ? (*r)->sourceName() : r.error().localizedDescription);
    if (r) {
      EXPECT_EQ((*r)->sourceName(), std::string(PulseServer::kSink) + ".monitor");
    }
  }
}

}  // namespace
}  // namespace vesk::platform::pulse
