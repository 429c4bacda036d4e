#pragma once

// Types shared by the KDE Plasma capture service (enumeration, filters,
// still images) and its streams. No libwayland here.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/capture_core/display_id.h"
#include "platform/capture_service.h"
#include "platform/wayland_client/compositor_address.h"

namespace vesk::platform::kde {

// Where KWin and the session's PipeWire daemon are, as the composition root
// reads them from the environment (tests make their own).
struct KdeSettings {
  wayland_client::CompositorAddress compositor;
  std::string pipewireSocket;  // $XDG_RUNTIME_DIR/$PIPEWIRE_REMOTE: where KWin's casts are consumed
};

// A display: one wl_output. displayID is displayIdForOutputName(name), as on
// the other Wayland desktops; the size in points is the output's logical size.
struct KdeDisplay : Display {
  std::string name;  // the output's name, which is how a stream finds it again
};

// A window of KWin's window list. windowID is windowIdForUuid(uuid), so a
// later process finds the same window under the same id.
struct KdeWindow : Window {
  std::string uuid;
};

// The window id of the window KWin knows by `uuid`: the uuid's 32-bit FNV-1a
// hash (the one display ids use), stable for the life of the window.
inline std::uint32_t windowIdForUuid(std::string_view uuid) { return capture_core::displayIdForOutputName(uuid); }

// What a stream or a still image captures: a copy of the display's or
// window's identity, so that it does not depend on the content it came from.
struct KdeContentFilter : ContentFilter {
  enum class Kind { display, window };
  Kind kind = Kind::display;
  std::string outputName;      // Kind::display
  std::string windowUuid;      // Kind::window
  std::uint32_t windowID = 0;  // Kind::window, for messages
  // "display <name>" or "window <id>", for messages.
  std::string description() const {
    return kind == Kind::display ? "display " + outputName : "window " + std::to_string(windowID);
  }
};

}  // namespace vesk::platform::kde
