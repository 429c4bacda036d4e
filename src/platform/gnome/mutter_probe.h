#pragma once

// Whether GNOME's own screen casts can serve here, for the run-time choice.

#include <chrono>
#include <optional>
#include <string>

namespace vesk::platform::gnome {

// Whether mutter's screen casts are on the session bus at busAddress, asked
// within `timeout`: nothing when they are, else why not.
std::optional<std::string> probeMutter(const std::string& busAddress, std::chrono::milliseconds timeout);

}  // namespace vesk::platform::gnome
