/*
 * Plays tones and paints a screen white at the same scheduled instants, then works out from the
 * captured packets how far apart picture and sound came out. measureSync drives the sequence: let
 * audio build up, flash from a helper thread while the calling thread pumps the stream, end the
 * stream, pair packets with timestamps, analyse and print. Flash times and packet timestamps are
 * compared directly, so both must be microseconds of CLOCK_MONOTONIC.
 */
#include "av_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <stdexcept>
#include <utility>

#include "media.h"

namespace vesk::e2e {

namespace {

constexpr int kRate = 48000;
constexpr int kBlockFrames = 240;  // 5 ms

// Lowest byte first: hex 10 27 and six zeros give 10000. The input must hold at least eight bytes,
// which timedPackets checks.
std::int64_t littleEndian64(const Bytes& b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[i]} << (8 * i);
  return static_cast<std::int64_t>(v);
}

// The deadline is absolute, so a sleep cut short by a signal resumes without lengthening. A time
// already past returns at once.
void sleepUntil(std::int64_t micros) {
  timespec at{static_cast<time_t>(micros / 1000000), static_cast<long>((micros % 1000000) * 1000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
}

}  // namespace

std::int64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Steps two packets at a time, so timestamps must sit at even positions. The results point at
// payloads inside `packets`, which must outlive them.
std::optional<std::vector<TimedPacket>> timedPackets(const std::vector<Packet>& packets, std::string* problem) {
  std::vector<TimedPacket> out;
  for (std::size_t i = 0; i < packets.size(); i += 2) {
    const Packet& stamp = packets[i];
    if (stamp.kind != kTimestampPacket || stamp.payload.size() != 8) {
      *problem = "packet " + std::to_string(i) + " (kind " + std::to_string(stamp.kind) + ", " +
                 std::to_string(stamp.payload.size()) + " bytes) is not a timestamp";
      return std::nullopt;
    }
    if (i + 1 == packets.size()) break;  // the stream ended between the two
    const Packet& p = packets[i + 1];
    if (p.kind != kVideoPacket && p.kind != kAudioPacket) {
      *problem = "packet " + std::to_string(i + 1) + " of kind " + std::to_string(p.kind) + " after a timestamp";
      return std::nullopt;
    }
    out.push_back({p.kind, &p.payload, littleEndian64(stamp.payload)});
  }
  return out;
}

ScheduledTone::ScheduledTone(const std::string& server) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  // A short buffer, so that the writer is never far ahead of the playing.
  const std::uint32_t bytes = kBlockFrames * 8;
  // A block is 240 frames of two 4-byte floats, 1920 bytes. The target fill is four blocks, 7680
  // bytes or 20 ms; -1 leaves a field to the server.
  const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 4 * bytes, static_cast<std::uint32_t>(-1), bytes,
                            static_cast<std::uint32_t>(-1)};
  int error = 0;
  simple_ = pa_simple_new(server.c_str(), "vesk-sync-test", PA_STREAM_PLAYBACK, nullptr, "flash tone", &spec, nullptr,
                          &attr, &error);
  if (simple_ == nullptr)
    throw std::runtime_error(std::string("cannot play into the audio server: ") + pa_strerror(error));
  thread_ = std::thread([this] { run(); });
}

ScheduledTone::~ScheduledTone() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The writer thread uses simple_, so it must have ended before the free.
  thread_.join();
  pa_simple_free(simple_);
}

// Hands the request to run() and blocks until a start time is published. Clearing the old time
// under the same lock keeps the wait from returning a previous tone's. Gives 0 if the writer
// stopped first.
std::int64_t ScheduledTone::play(int ms) {
  std::unique_lock lock(mutex_);
  startsAt_.reset();
  requestedMs_ = ms;
  changed_.wait(lock, [&] { return startsAt_.has_value() || stop_; });
  return startsAt_.value_or(0);
}

// Writes one block per turn; pa_simple_write blocks while the server's buffer is full, which paces
// the loop. Requests are taken between blocks, so a tone begins on a block's first sample.
void ScheduledTone::run() {
  std::vector<float> block(kBlockFrames * 2);
  int toneLeft = 0;  // frames of the tone still to write
  int toneAt = 0;    // frames of it written
  for (;;) {
    int begin = 0;
    {
      const std::lock_guard lock(mutex_);
      if (stop_) return;
      begin = requestedMs_;
      requestedMs_ = 0;
    }
    if (begin > 0) {
      // Everything written so far plays before this block: the block's first
      // sample plays once the server's latency has passed.
      int error = 0;
      const pa_usec_t latency = pa_simple_get_latency(simple_, &error);
      const std::int64_t at = monotonicMicros() + static_cast<std::int64_t>(latency);
      // 300 ms gives 14400 frames, which fill 60 blocks.
      toneLeft = begin * kRate / 1000;
      toneAt = 0;
      const std::lock_guard lock(mutex_);
      // Published before the block is written, so the caller still has roughly the latency left to
      // sleep until the tone sounds.
      startsAt_ = at;
      changed_.notify_all();
    }
    for (int i = 0; i < kBlockFrames; ++i) {
      float v = 0;
      if (toneLeft > 0) {
        // A cosine: the very first sample is at full amplitude.
        v = static_cast<float>(kAmplitude * std::cos(2 * std::numbers::pi * kFrequency * toneAt / kRate));
        ++toneAt;
        --toneLeft;
      }
      block[2 * i] = block[2 * i + 1] = v;
    }
    int error = 0;
    if (pa_simple_write(simple_, block.data(), block.size() * sizeof(float), &error) < 0) {
      const std::lock_guard lock(mutex_);
      // A failed write ends the thread; the wake-up keeps play() from waiting forever.
      stop_ = true;
      changed_.notify_all();
      return;
    }
  }
}

// Sleeping and painting happen on a helper thread so the calling thread can keep reading the
// stream; `paint` is therefore called from that thread.
std::vector<std::int64_t> flashWithTones(CaptureStream& stream, ScheduledTone& tone,
                                         const std::function<void(bool white)>& paint, int count) {
  std::vector<std::int64_t> flashes;
  bool done = false;
  std::mutex m;
  std::thread flasher([&] {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(400, 700);
    for (int i = 0; i < count; ++i) {
      const std::int64_t at = tone.play(300);
      sleepUntil(at);
      paint(true);
      {
        const std::lock_guard lock(m);
        flashes.push_back(at);
      }
      sleepUntil(at + 300000);
      paint(false);
      // Counted from the flash itself, so time spent painting does not add up: the next request
      // follows 700 to 1000 ms after it.
      sleepUntil(at + 300000 + pause(random) * 1000);
    }
    const std::lock_guard lock(m);
    done = true;
  });
  // Allows 1500 ms per flash plus 3 s: 10.5 s for 5 flashes, which need about one second each.
  stream.pumpUntil(
      [&] {
        const std::lock_guard lock(m);
        return done;
      },
      Millis(3000 + count * 1500));
  // After the join `flashes` needs no lock. The pumping that follows collects the last flash's
  // late packets.
  flasher.join();
  stream.pumpFor(Millis(300));
  return flashes;
}

TerminalFlash::TerminalFlash(std::filesystem::path path) : path_(std::move(path)) {
  // The process's umask can strip bits from mkfifo's mode, so chmod sets them again.
  if (::mkfifo(path_.c_str(), 0666) != 0 || ::chmod(path_.c_str(), 0666) != 0) {
    throw std::runtime_error("cannot make the fifo " + path_.string());
  }
}

TerminalFlash::~TerminalFlash() {
  if (fd_ >= 0) ::close(fd_);
}

void TerminalFlash::open() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open the fifo " + path_.string());
}

void TerminalFlash::paint(bool white) {
  const std::string osc = std::string("\033]11;") + (white ? "#ffffff" : "#000000") + "\033\\";
  (void)!::write(fd_, osc.data(), osc.size());
}

// Positive when the picture trails the sound: white at 1040000 and onset at 1020000 give 20.0.
std::optional<double> FlashResult::errorMs() const {
  if (!whiteFrame || !toneOnset) return std::nullopt;
  return static_cast<double>(*whiteFrame - *toneOnset) / 1000.0;
}

std::vector<FlashResult> analyseFlashes(const std::vector<TimedPacket>& packets,
                                        const std::vector<std::int64_t>& flashes, Size frame) {
  std::vector<FlashResult> results;
  for (const std::int64_t flash : flashes) {
    // flashWithTones spaces flashes at least 700 ms apart, so this window opens after the previous
    // 300 ms of white and tone are over.
    const std::int64_t from = flash - 150000;
    FlashResult r;
    bool silent = false;  // a stretch of silence came first
    for (const TimedPacket& p : packets) {
      if (p.kind == kVideoPacket && !r.whiteFrame) {
        // Frames before the window stay undecoded and count as not white, so they still update
        // frameBefore. So does a frame that fails to decode or has another size.
        bool white = false;
        if (p.timestamp >= from) {
          const auto img = decodeJpeg(*p.payload);
          if (img && img->size == frame) {
            const Rgb c = img->at(frame.width / 2, frame.height / 2);
            white = c.r > 200 && c.g > 200 && c.b > 200;
          }
        }
        if (white) {
          r.whiteFrame = p.timestamp;
        } else {
          r.frameBefore = p.timestamp;
        }
      }
      if (p.kind == kAudioPacket && !r.toneOnset) {
        const std::vector<float> s = floatsFromBytes(*p.payload);
        for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
          // Samples are interleaved in pairs: index 960 is frame 480, 10 ms into the packet. The
          // first channel alone is tested.
          const std::int64_t t = p.timestamp + static_cast<std::int64_t>(i / 2) * 1000000 / kRate;
          if (t < from) continue;
          const bool loud = std::fabs(s[i]) > ScheduledTone::kAmplitude / 2;
          if (!loud) silent = true;
          if (loud && silent) {
            r.toneOnset = t;
            break;
          }
        }
      }
    }
    results.push_back(r);
  }
  return results;
}

// Entry i of `flashes` and of `results` must belong to the same flash. Flashes without an error
// stay out of the summary.
void reportSync(const std::string& label, const std::vector<std::int64_t>& flashes,
                const std::vector<FlashResult>& results) {
  std::vector<double> magnitudes;
  std::vector<double> signedErrors;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const FlashResult& r = results[i];
    const auto ms = [&](const std::optional<std::int64_t>& t) {
      return t ? std::to_string((*t - flashes[i]) / 1000.0) : std::string("none");
    };
    std::printf(
        "[ figure   ] %s flash %zu: white frame %s ms (the frame before it %s ms), tone onset %s ms after the flash; "
        "A/V error %s ms\n",
        label.c_str(), i + 1, ms(r.whiteFrame).c_str(), ms(r.frameBefore).c_str(), ms(r.toneOnset).c_str(),
        r.errorMs() ? std::to_string(*r.errorMs()).c_str() : "none");
    if (r.errorMs()) {
      magnitudes.push_back(std::fabs(*r.errorMs()));
      signedErrors.push_back(*r.errorMs());
    }
  }
  std::sort(signedErrors.begin(), signedErrors.end());
  std::sort(magnitudes.begin(), magnitudes.end());
  if (!magnitudes.empty()) {
    const std::size_t n = magnitudes.size();
    // An even count averages the two middle values: 10, 20, 30 and 50 give 25.
    const double median = n % 2 ? magnitudes[n / 2] : (magnitudes[n / 2 - 1] + magnitudes[n / 2]) / 2;
    std::printf("[ figure   ] %s A/V error over %zu flashes: median |error| %.1f ms, worst %.1f ms\n", label.c_str(), n,
                median, magnitudes.back());
  }
  std::fflush(stdout);
}

void reportAudioSteadiness(const std::string& label, const std::vector<TimedPacket>& packets) {
  std::vector<std::int64_t> offsets;  // each block's timestamp minus its place in the sample count
  std::int64_t first = 0;
  std::int64_t frames = 0;
  for (const TimedPacket& p : packets) {
    if (p.kind != kAudioPacket) continue;
    if (offsets.empty()) first = p.timestamp;
    // The first block gives 0. A block preceded by 480 frames is due 10000 after the first;
    // arriving at 10300 it gives 300.
    offsets.push_back(p.timestamp - (first + frames * 1000000 / kRate));
    frames += static_cast<std::int64_t>(p.payload->size() / 8);
  }
  // The first third holds the recording's start, where the server settles.
  if (offsets.size() < 3) return;
  // Of 9 blocks the first 3 are skipped. Taking the spread cancels any constant offset.
  const auto [lo, hi] =
      std::minmax_element(offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 3), offsets.end());
  std::printf(
      "[ figure   ] %s audio timestamps against their sample count, last two thirds of %zu blocks: "
      "spread %.2f ms\n",
      label.c_str(), offsets.size(), static_cast<double>(*hi - *lo) / 1000.0);
  std::fflush(stdout);
}

std::vector<FlashResult> measureSync(CaptureStream& stream, ScheduledTone& tone,
                                     const std::function<void(bool white)>& paint, int count, Size frame,
                                     const std::string& label, std::vector<std::int64_t>* flashes) {
  if (!stream.pumpUntil([&] { return stream.frameCount() >= 1 && stream.audioFrameCount() >= 120000; },
                        Millis(15000))) {
    ADD_FAILURE() << stream.frameCount() << " frames, " << stream.audioFrameCount() << " audio frames; "
                  << stream.errText();
    return {};
  }
  const std::vector<std::int64_t> times = flashWithTones(stream, tone, paint, count);
  if (flashes != nullptr) *flashes = times;
  // Closing the input asks the stream to end. Its packets are read after the exit, when the
  // recording is complete.
  stream.closeStdin();
  const auto st = stream.waitExit(Millis(3000));
  if (!st || !st->isExit(0)) {
    ADD_FAILURE() << "the stream did not end with status 0: " << (st ? st->describe() : "still running") << "; "
                  << stream.errText();
    return {};
  }
  std::string problem;
  const auto packets = timedPackets(stream.packets(), &problem);
  if (!packets) {
    ADD_FAILURE() << problem;
    return {};
  }
  std::vector<FlashResult> results = analyseFlashes(*packets, times, frame);
  reportSync(label, times, results);
  reportAudioSteadiness(label, *packets);
  return results;
}

// The ASSERT checks come first because errorMs() is empty when either time is missing. They leave
// this function, not the calling test.
void expectInSync(const std::vector<FlashResult>& results, int count, double lateMs) {
  ASSERT_EQ(results.size(), static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("flash " + std::to_string(i + 1));
    ASSERT_TRUE(results[i].whiteFrame);
    ASSERT_TRUE(results[i].toneOnset);
    EXPECT_GE(*results[i].errorMs(), -20.0);
    // With a lateMs of 33.3, errors from -20 to 53.3 ms pass.
    EXPECT_LE(*results[i].errorMs(), lateMs + 20.0);
  }
}

}  // namespace vesk::e2e
