#pragma once

// libwayland's log (its own error messages, written to standard error by
// default), kept for the errors of the thread that caused it instead.

#include <string>

namespace vesk::platform::wayland_client {

// Routes libwayland's log to the calling thread's log, which takeClientLog()
// empties; Connection::open adds what it holds to the errors it gives.
// Process-wide in libwayland: the composition root calls it once, before any
// connection.
void routeClientLog();
// What libwayland logged on this thread since the last call, "; "-separated.
std::string takeClientLog();

}  // namespace vesk::platform::wayland_client
