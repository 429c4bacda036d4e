#pragma once

// Types shared by the GNOME capture service (enumeration, filters, still
// images) and its capture engine (streams).

#include <cstdint>
#include <string>

#include "platform/capture_service.h"

namespace vesk::platform::pipewire {

// Where the session's services are: read from the environment by the
// composition root and passed in.
struct SessionAddresses {
  std::string busAddress;      // $DBUS_SESSION_BUS_ADDRESS
  std::string pipewireSocket;  // $XDG_RUNTIME_DIR/$PIPEWIRE_REMOTE (default pipewire-0)
};

// A display: one of mutter's monitors. displayID is the 32-bit FNV-1a hash of
// its connector name; the size in points is its logical size.
struct GnomeDisplay : Display {
  std::string connector;
};

// What a stream or a still image captures: a copy of the display's identity.
struct GnomeContentFilter : ContentFilter {
  GnomeDisplay display;
};

}  // namespace vesk::platform::pipewire
