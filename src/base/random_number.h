#pragma once

// Unpredictable numbers for names that must not collide (temporary files,
// D-Bus handle tokens), from the kernel's random source through getrandom,
// which every glibc since 2.25 has. The C++ library's random_device would do
// as well, but its newest builds call arc4random, which only glibc 2.36 and
// later have, and a binary built with them would not start on older desktops.

#include <sys/random.h>

#include <cstdint>
#include <ctime>

namespace vesk::base {

// 64 random bits; should the kernel not answer at once, the clock's
// nanoseconds, which are still unlikely to repeat between two calls.
inline std::uint64_t randomNumber() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace vesk::base
