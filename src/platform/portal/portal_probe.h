#pragma once

// Whether the ScreenCast portal can serve here, for the run-time choice.

#include <chrono>
#include <optional>
#include <string>

namespace vesk::platform::portal {

// Whether the ScreenCast portal is on the session bus at busAddress and
// shares monitors or windows, asked within `timeout`: nothing when it does,
// else why not.
std::optional<std::string> probePortal(const std::string& busAddress, std::chrono::milliseconds timeout);

}  // namespace vesk::platform::portal
