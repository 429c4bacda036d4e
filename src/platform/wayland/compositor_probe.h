#pragma once

// Whether a Wayland compositor can serve captures: it must answer and offer
// wlr-screencopy. The composition root asks this before it chooses the
// Wayland capture service over another one.

#include <chrono>
#include <string>

#include "platform/wayland_client/compositor_address.h"

namespace vesk::platform::wayland {

using wayland_client::CompositorAddress;

struct CompositorProbe {
  enum class Verdict {
    notNamed,  // no compositor is named (socket name empty): no probe was made
    usable,    // answers and offers zwlr_screencopy_manager_v1
    unusable,  // named but unreachable, or without screencopy (see reason)
  };
  Verdict verdict = Verdict::notNamed;
  std::string reason;
};

// Connects once to the compositor at `address` (its display empty: none is
// named), bounded by timeout, to see whether it offers screen copies.
CompositorProbe probeCompositor(const CompositorAddress& address, std::chrono::milliseconds timeout);

}  // namespace vesk::platform::wayland
