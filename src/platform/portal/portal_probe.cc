/*
 * Opens a bus connection just for the question, asks the portal for its source types within one
 * deadline, and turns each failure into a sentence for the caller.
 */
#include "platform/portal/portal_probe.h"

#include <algorithm>

#include "platform/dbus/session_bus.h"
#include "platform/portal/portal_screencast.h"

namespace vesk::platform::portal {

std::optional<std::string> probePortal(const std::string& busAddress, std::chrono::milliseconds timeout) {
  using dbus::Clock;
  const auto deadline = Clock::now() + timeout;
  auto bus = dbus::BusConnection::open(busAddress, timeout);
  if (!bus) return "the ScreenCast portal: " + bus.error().localizedDescription;
  // Of 3000 ms, 2900 spent on opening leave 100; a spent timeout still leaves 1.
  const auto left = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  auto types = portalSourceTypes(**bus, left);
  if (!types) return types.error().localizedDescription;
  if (*types == 0) return std::string("the ScreenCast portal shares nothing here");
  return std::nullopt;
}

}  // namespace vesk::platform::portal
