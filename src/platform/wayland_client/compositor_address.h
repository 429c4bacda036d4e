#pragma once

// Where the Wayland compositor is, as the composition root reads it from the
// environment (tests make their own). No libwayland here: the composition
// root names the compositor without seeing the library that connects to it.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/capture_service.h"

namespace vesk::platform::wayland_client {

// A descriptor already connected to the compositor, handed over in
// $WAYLAND_SOCKET. Only one connection can use it: the first open takes it,
// as libwayland would, and later ones connect by name. Shared by copies of
// one CompositorAddress.
class HandedSocket {
 public:
  explicit HandedSocket(std::string value) : value_(std::move(value)) {}
  // The descriptor (close-on-exec set), or -1 once it has been taken; an
  // error, each time, when the value names no open descriptor.
  Result<int> take();

 private:
  std::mutex mutex_;
  const std::string value_;
  bool taken_ = false;  // guarded by mutex_
};

struct CompositorAddress {
  std::string display;                         // $WAYLAND_DISPLAY: a socket name or an absolute path (empty: wayland-0)
  std::string runtimeDirectory;                // $XDG_RUNTIME_DIR, where a name that is not a path lives
  std::shared_ptr<HandedSocket> handedSocket;  // $WAYLAND_SOCKET; null when it is not set
};

}  // namespace vesk::platform::wayland_client
