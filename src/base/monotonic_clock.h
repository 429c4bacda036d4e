#pragma once

#include <time.h>

#include <cstdint>

namespace vesk::base {

// Now on the monotonic clock (CLOCK_MONOTONIC), in microseconds: the one
// clock capture times are given in, for video and audio alike.
inline std::int64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

}  // namespace vesk::base
