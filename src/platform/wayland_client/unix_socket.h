#pragma once

// Connecting to a compositor's local socket without ever blocking past a
// deadline: a compositor that is stuck (its listen queue full, nobody
// accepting) must not wedge the caller in connect(2).

#include <chrono>
#include <string>

#include "base/unique_fd.h"
#include "platform/capture_service.h"

namespace vesk::platform::wayland_client {

// Connects a close-on-exec stream socket to the Unix socket at `path`, trying
// again while its listen queue is full, until `deadline`. The descriptor is
// blocking once connected. The error says only why (for the caller to say
// what it was connecting to): the path (empty or too long), the system's
// reason, or that nobody accepted before the deadline.
Result<base::UniqueFd> connectUnixSocket(const std::string& path, std::chrono::steady_clock::time_point deadline);

}  // namespace vesk::platform::wayland_client
