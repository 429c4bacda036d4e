#pragma once

// Types shared by the screen-cast capture service (enumeration, filters,
// streams and still images).

#include <cstdint>
#include <string>

#include "platform/capture_service.h"

namespace vesk::platform::screencast {

// Where the session's services are: read from the environment by the
// composition root and passed in.
struct SessionAddresses {
  std::string busAddress;      // $DBUS_SESSION_BUS_ADDRESS
  std::string pipewireSocket;  // $XDG_RUNTIME_DIR/$PIPEWIRE_REMOTE (default pipewire-0)
  std::string stateDirectory;  // where restore tokens are kept: $XDG_STATE_HOME/vesk-capture; empty: nowhere
};

// The identifier of the listed entries that open the system's picker (one
// window entry; on a desktop without mutter's casts, one display entry too).
inline constexpr std::uint32_t kPickerId = 1;
// The title of the window entry that opens the system's picker.
inline constexpr const char* kPickerWindowTitle = "Choose a window";

// A display: one of mutter's monitors, or (without a connector) the entry
// that opens the portal's picker for a monitor. displayID of a monitor is
// the 32-bit FNV-1a hash of its connector name; the size in points is its
// logical size.
struct CastDisplay : Display {
  std::string connector;
};

// What a stream or a still image captures: one of mutter's monitors (a copy
// of its identity), or whatever the user picks in the portal's dialog.
struct CastFilter : ContentFilter {
  enum class Kind { monitor, pickedWindow, pickedMonitor };
  Kind kind = Kind::monitor;
  CastDisplay display;  // Kind::monitor
};

}  // namespace vesk::platform::screencast
