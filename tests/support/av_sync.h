#pragma once

// Measuring audio against video with no person: a screen that turns from
// black to white at the instant a tone starts, both scheduled on the
// monotonic clock, captured with timestamps. The A/V error of one flash is
// the timestamp of its first white frame minus the timestamp of the tone's
// onset found in the samples.

#include <pulse/simple.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"

namespace vesk::e2e {

inline constexpr std::uint8_t kTimestampPacket = 3;

// Now on the monotonic clock, in microseconds (the clock of the timestamps).
std::int64_t monotonicMicros();

// A video or audio packet with the timestamp packet that came right before it.
struct TimedPacket {
  std::uint8_t kind = 0;
  const Bytes* payload = nullptr;
  std::int64_t timestamp = 0;
};

// Pairs every packet with its timestamp; none (and why in `problem`) when a
// packet lacks one or a timestamp packet is malformed.
std::optional<std::vector<TimedPacket>> timedPackets(const std::vector<Packet>& packets, std::string* problem);

// Plays silence into the default sink of the audio server `server` without a
// break, and on request a tone whose first sample is played at a known time.
class ScheduledTone {
 public:
  static constexpr double kFrequency = 1000.0;
  static constexpr double kAmplitude = 0.5;

  explicit ScheduledTone(const std::string& server);  // throws std::runtime_error
  ScheduledTone(const ScheduledTone&) = delete;
  ScheduledTone& operator=(const ScheduledTone&) = delete;
  ~ScheduledTone();

  // Starts a tone of `ms` milliseconds at the next block; returns the
  // monotonic time at which its first sample is played (the time the server
  // gives for the block's playing when it is written).
  std::int64_t play(int ms);

 private:
  void run();

  pa_simple* simple_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  int requestedMs_ = 0;                   // a tone asked for and not yet begun
  std::optional<std::int64_t> startsAt_;  // its first sample's playing, once written
  std::thread thread_;
};

// Flashes the screen `count` times while `stream` is pumped: each flash
// schedules a tone, turns the screen white (paint(true)) at the tone's first
// sample, back to black 300 ms later, and waits 400-700 ms (random, so that
// flashes fall anywhere between frame times). Returns the flash times.
std::vector<std::int64_t> flashWithTones(CaptureStream& stream, ScheduledTone& tone,
                                         const std::function<void(bool white)>& paint, int count);

// One flash as captured.
struct FlashResult {
  std::optional<std::int64_t> whiteFrame;  // timestamp of its first white frame
  std::optional<std::int64_t> toneOnset;   // timestamp of the tone's first sample
  std::optional<double> errorMs() const;   // whiteFrame - toneOnset
};

// Finds each flash's first white frame (its centre) and the tone's onset in
// the audio (the first sample above half the tone's amplitude after silence),
// from 150 ms before the flash's scheduled time on.
std::vector<FlashResult> analyseFlashes(const std::vector<TimedPacket>& packets,
                                        const std::vector<std::int64_t>& flashes, Size frame);

// Prints each flash's figures and the median and worst |error| under `label`.
void reportSync(const std::string& label, const std::vector<std::int64_t>& flashes,
                const std::vector<FlashResult>& results);

}  // namespace vesk::e2e
