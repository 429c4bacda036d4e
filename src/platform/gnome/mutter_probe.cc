/*
 * Opens a short-lived bus connection to ask whether mutter's screen-cast name has an owner, and
 * words the reason when not.
 */
#include "platform/gnome/mutter_probe.h"

#include <algorithm>

#include "platform/dbus/session_bus.h"
#include "platform/gnome/mutter_screencast.h"

namespace vesk::platform::gnome {

std::optional<std::string> probeMutter(const std::string& busAddress, std::chrono::milliseconds timeout) {
  using dbus::Clock;
  const auto deadline = Clock::now() + timeout;
  auto bus = dbus::BusConnection::open(busAddress, timeout);
  if (!bus) return "GNOME: " + bus.error().localizedDescription;
  // Opening and asking share one budget: of 1000 ms, an open that took 300 leaves 700, and never
  // less than 1.
  const auto left = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (auto missing = screenCastMissing(**bus, left)) return "GNOME: " + *missing;
  return std::nullopt;
}

}  // namespace vesk::platform::gnome
