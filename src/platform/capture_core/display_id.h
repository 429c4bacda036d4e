#pragma once

// The display identifier of a monitor that the compositor names (a Wayland
// output, a GNOME connector): the 32-bit FNV-1a hash of its name, so that
// another process (or a later one) finds the same monitor by it as long as
// the compositor keeps the name.

#include <cstdint>
#include <string_view>

namespace vesk::platform::capture_core {

inline std::uint32_t displayIdForOutputName(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (const char c : name) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace vesk::platform::capture_core
