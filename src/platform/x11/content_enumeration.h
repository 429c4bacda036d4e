#pragma once

// Enumeration of what an X server offers for capture: its displays (RandR
// monitors) and its top-level windows, with titles, owners, layers and
// frames. Requests are sent in batches and their replies collected
// afterwards, so the cost is a few round trips, not a few per window.

#include <memory>
#include <span>
#include <vector>

#include "platform/capture_service.h"
#include "platform/x11/x11_types.h"

namespace vesk::platform::x11 {

// The displays of the connection's screen: its active RandR 1.5 monitors that
// show some of the screen (one wholly past its edges is left out), the
// primary first, then in RandR's order (displayID = the monitor's first
// output); without RandR 1.5 (or without an active monitor) the whole screen
// as one display whose displayID is the root window. Sizes are pixels. Fails
// only when the connection breaks.
Result<std::vector<std::shared_ptr<const X11Display>>> enumerateDisplays(const Connection& connection);

// The top-level windows, front-most first: the window manager's stacking list
// when an EWMH window manager runs (override-redirect windows ahead of it),
// else the root's children top-most first. Each entry is the client window
// (the one with WM_STATE below a frame). A window that vanishes while it is
// being read is left out. excludingDesktopWindows leaves out desktop-type
// windows; onScreenWindowsOnly leaves out windows not on screen. Fails only
// when the connection breaks.
Result<std::vector<std::shared_ptr<const X11Window>>> enumerateWindows(const Connection& connection,
                                                                       bool excludingDesktopWindows,
                                                                       bool onScreenWindowsOnly);

// Whether the server is Xwayland: it has the XWAYLAND extension (newer
// servers), or names its outputs XWAYLAND<n> (every version does).
bool isXwayland(const Connection& connection, std::span<const std::shared_ptr<const X11Display>> displays);

// Displays and windows together, as the capture service hands them out. With
// `withholdXwayland`, an Xwayland server's displays are left out and the
// content says why (its windows stay: Xwayland draws those itself).
Result<std::shared_ptr<const ShareableContent>> enumerateContent(const Connection& connection,
                                                                 bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                                                 bool withholdXwayland = false);

}  // namespace vesk::platform::x11
