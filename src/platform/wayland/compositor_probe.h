#pragma once

// Whether a Wayland compositor can serve captures: it must answer and offer
// wlr-screencopy or the standard image copies (ext-image-copy-capture-v1).
// The composition root asks this before it chooses the
// Wayland capture service over another one.

#include <chrono>
#include <string>

#include "platform/wayland_client/compositor_address.h"

namespace vesk::platform::wayland {

using wayland_client::CompositorAddress;

struct CompositorProbe {
  enum class Verdict {
    notNamed,  // no compositor is named (socket name empty): no probe was made
    usable,    // answers and offers zwlr_screencopy_manager_v1 or image copies
    unusable,  // named but unreachable, or with neither (see reason)
  };
  Verdict verdict = Verdict::notNamed;
  std::string reason;
  // The compositor answered (usable, or unusable only for want of screen
  // copies): another Wayland path may still serve it.
  bool answered = false;
};

// Connects once to the compositor at `address` (its display empty: none is
// named), bounded by timeout, to see whether it offers screen copies.
CompositorProbe probeCompositor(const CompositorAddress& address, std::chrono::milliseconds timeout);

}  // namespace vesk::platform::wayland
