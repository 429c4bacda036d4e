#pragma once

#include <time.h>

#include <cstdint>
#include <optional>

namespace vesk::base {

// Now on the monotonic clock (CLOCK_MONOTONIC), in microseconds: the one
// clock capture times are given in, for video and audio alike.
inline std::int64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// A producer's own time of a capture (a compositor's), in microseconds, when
// it can be on the monotonic clock: not after `now` and less than a second
// before it. A time on some other clock, or none at all (0 or negative, as
// producers write when they have none), gives none. Pure.
inline std::optional<std::int64_t> plausibleCaptureTime(std::int64_t stamped, std::int64_t now) {
  if (stamped <= 0 || stamped > now || now - stamped >= 1'000'000) return std::nullopt;
  return stamped;
}

}  // namespace vesk::base
