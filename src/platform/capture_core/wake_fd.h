#pragma once

// An eventfd that wakes a capture thread out of its wait: any thread
// signals, the capture thread polls fd() and drains. Move-only.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/unique_fd.h"

namespace vesk::platform::capture_core {

class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // False when the system would not make the descriptor.
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Wakes the waiter; any thread.
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
  }
  // Clears the pending wake-ups.
  void drain() const {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto n = ::read(fd_.get(), &value, sizeof value);
  }

 private:
  base::UniqueFd fd_;
};

}  // namespace vesk::platform::capture_core
