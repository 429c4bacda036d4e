#pragma once

// Types shared by the Wayland capture service (enumeration, filters) and its
// capture engine (streams, still images).

#include <cstdint>
#include <string>

#include "platform/capture_service.h"

namespace vesk::platform::wayland {

// A display: one wl_output. displayID is displayIdForOutputName(name); the
// size in points is the output's logical size.
struct WaylandDisplay : Display {
  std::string name;    // the output's name, which is how a stream finds it again
  std::int32_t x = 0;  // logical position in the layout
  std::int32_t y = 0;
};

// A window: one toplevel of the compositor's toplevel list (windowID is
// windowIdForToplevel of its identifier; the frame's size is the size of its
// copies, at the layout's origin, as the list says nothing of places), or,
// where the compositor has no such list, one sway view (windowID is sway's
// container id; the frame is the window's contents in layout coordinates).
struct WaylandWindow : Window {
  bool toplevel = false;   // from the toplevel list: captured as itself
  std::string outputName;  // sway's view: the output it is on
};

// What a stream or a still image captures: a copy of the display's or
// window's identity, so that it does not depend on the content it came from.
struct WaylandContentFilter : ContentFilter {
  enum class Kind { display, window };
  Kind kind = Kind::display;
  WaylandDisplay display;  // Kind::display
  WaylandWindow window;    // Kind::window
  std::string swaySocket;  // Kind::window: where the window's geometry is asked for
};

}  // namespace vesk::platform::wayland
