#pragma once

// Measuring audio against video with no person: a screen that turns from
// black to white at the instant a tone starts, both scheduled on the
// monotonic clock, captured with timestamps. The A/V error of one flash is
// the timestamp of its first white frame minus the timestamp of the tone's
// onset found in the samples.

#include <pulse/simple.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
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

// A terminal's background as the flashing screen: the terminal runs
// command(), which copies what paint() writes into a fifo to its screen (an
// OSC 11 sequence that sets the background, the whole window).
class TerminalFlash {
 public:
  // Makes the fifo at `path`, writable by all (the terminal may run as
  // another user); throws std::runtime_error when it cannot.
  explicit TerminalFlash(std::filesystem::path path);
  TerminalFlash(const TerminalFlash&) = delete;
  TerminalFlash& operator=(const TerminalFlash&) = delete;
  ~TerminalFlash();

  std::string command() const { return "exec cat " + path_.string(); }
  // Opens the fifo once the terminal runs command() (waits for it to read);
  // throws std::runtime_error when it cannot.
  void open();
  void paint(bool white);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// One flash as captured.
struct FlashResult {
  std::optional<std::int64_t> whiteFrame;  // timestamp of its first white frame
  // Timestamp of the frame before that one: a white frame more than an
  // interval after the flash with a frame shortly before the flash waited
  // for its frame time, and its timestamp says when it was grabbed.
  std::optional<std::int64_t> frameBefore;
  std::optional<std::int64_t> toneOnset;  // timestamp of the tone's first sample
  std::optional<double> errorMs() const;  // whiteFrame - toneOnset
};

// Finds each flash's first white frame (its centre) and the tone's onset in
// the audio (the first sample above half the tone's amplitude after silence),
// from 150 ms before the flash's scheduled time on.
std::vector<FlashResult> analyseFlashes(const std::vector<TimedPacket>& packets,
                                        const std::vector<std::int64_t>& flashes, Size frame);

// Prints each flash's figures and the median and worst |error| under `label`.
void reportSync(const std::string& label, const std::vector<std::int64_t>& flashes,
                const std::vector<FlashResult>& results);

// Prints how far the audio blocks' timestamps wander against their sample
// count (the audio server's clock), after the recording's start: a steady
// server gives a small spread; one whose latency reports jitter passes that
// jitter on to every block.
void reportAudioSteadiness(const std::string& label, const std::vector<TimedPacket>& packets);

// A whole measurement on `stream`, started with timestamps and audio in a
// box that gives `frame`-sized frames: waits until 2.5 s of audio are in
// (the audio server settles a monitor's latency in the first seconds of a
// recording: for a while it delivers at half rate, and the timestamps step
// by what it skipped), flashes `count` times, stops the stream, then finds
// and reports (under `label`) each flash. What goes wrong is a test failure
// (and gives no results). The flash times go to `flashes` when given.
std::vector<FlashResult> measureSync(CaptureStream& stream, ScheduledTone& tone,
                                     const std::function<void(bool white)>& paint, int count, Size frame,
                                     const std::string& label, std::vector<std::int64_t>* flashes = nullptr);

// Checks that every one of `count` flashes was found, its first white frame
// timed no more than 20 ms before the tone's onset and no more than 20 ms
// after `lateMs`: what the desktop takes to show a change, and where frames
// are grabbed at frame times the wait for the next one. Beyond that, the two
// clocks disagree.
void expectInSync(const std::vector<FlashResult>& results, int count, double lateMs);

// One frame interval at 30 fps, in milliseconds.
inline constexpr double kFrameIntervalMs = 1000.0 / 30;

}  // namespace vesk::e2e
