// Built into the portable binary only (VESK_PORTABLE). Its static C++ runtime
// refers to arc4random (for std::random_device's "arc4random" source, which
// the tool never asks for), a function only glibc 2.36 and later have: with
// this definition the binary no longer needs them and starts on any desktop
// with glibc 2.34 or later. Same contract: 32 bits from the kernel's random
// source, never failing.

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

extern "C" std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  while (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    if (errno != EINTR) break;
  }
  return value;
}
