#pragma once

// Windows from sway's IPC: the wlroots protocols list toplevels without any
// geometry, so the window list and every window's rectangle come from the
// compositor's own socket ($SWAYSOCK) and its get_tree answer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture_service.h"

namespace vesk::platform::wayland {

struct SwayWindow {
  std::uint32_t id = 0;  // sway's container id: stable while the window lives
  std::optional<std::string> title;
  std::optional<std::string> appId;  // app_id, or the X11 class of an XWayland window
  Rect rect;             // the window's own contents (no borders or title bar), layout coordinates in points
  bool visible = false;  // shown on a visible workspace
  bool focused = false;
  bool floating = false;
  std::string outputName;  // the output whose workspace holds it
  // Its identifier in the compositor's toplevel list (sway 1.11 and later
  // say it), which ties the view to the toplevel captured as itself.
  std::optional<std::string> toplevelIdentifier;
};

// The views (leaf containers with a surface) of a get_tree answer, front-most
// first: the focused window, then the other visible ones (floating above
// tiled, most recently focused first), then the hidden ones. The scratchpad's
// windows are hidden. An error when the text is not a sway tree.
Result<std::vector<SwayWindow>> parseSwayTree(std::string_view json);

// One IPC request of `type` with `payload` on the socket at `socketPath`; the
// answer's payload. Bounded by `timeout` from connecting to the last byte.
Result<std::string> swayRequest(const std::string& socketPath, std::uint32_t type, std::string_view payload,
                                std::chrono::milliseconds timeout);

inline constexpr std::uint32_t kSwayGetTree = 4;

// The windows of the sway instance at `socketPath`.
Result<std::vector<SwayWindow>> querySwayWindows(const std::string& socketPath, std::chrono::milliseconds timeout);

}  // namespace vesk::platform::wayland
