#pragma once

// When each byte of a record stream was played, from the server's timing
// snapshots.

#include <cstdint>
#include <deque>
#include <optional>

namespace vesk::platform::pulse {

// Maps byte positions of one record stream to the monotonic time (µs) at
// which the sample there was played. Each anchor pairs a position with its
// time, as a timing snapshot of the server gave them; between snapshots time
// advances with the bytes at the stream's rate.
//
// Bytes the server drops (its queue full while the reader was stopped) leave
// the positions contiguous while time jumps on, so a position is timed from
// the newest anchor at or before it: counted forward over such a gap it comes
// out too early, never later than it was played. Anchors are used in the
// order of their positions; positions asked for never go back.
class PlayClock {
 public:
  // bytesPerSecond > 0.
  explicit PlayClock(std::int64_t bytesPerSecond) : bytesPerSecond_(bytesPerSecond) {}

  // The sample at `position` was (or will be) played at `playedAt`. An
  // anchor at or before the newest one replaces those after it.
  void anchor(std::int64_t position, std::int64_t playedAt);

  // When the sample at `position` was played; none before the first anchor.
  // Anchors no later position needs are let go.
  std::optional<std::int64_t> playedAt(std::int64_t position);

 private:
  struct Anchor {
    std::int64_t position;
    std::int64_t playedAt;
  };
  std::int64_t bytesPerSecond_;
  std::deque<Anchor> anchors_;  // by position, ascending
};

}  // namespace vesk::platform::pulse
