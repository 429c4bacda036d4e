#pragma once

// One client connection to a Wayland compositor, with the globals the capture
// needs: wl_shm, every wl_output with its xdg-output description (name,
// logical position and size), and the wlroots screencopy manager when the
// compositor offers it. Events are read only in dispatchOnce() and
// roundtrip(), both bounded by a deadline, so a compositor that stops
// answering never hangs the caller.
//
// Threading: one thread at a time. Not movable (the protocol listeners point
// at it); held by unique_ptr.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture_core/display_id.h"
#include "platform/capture_service.h"
#include "platform/wayland_client/client_log.h"
#include "platform/wayland_client/compositor_address.h"
#include "platform/wayland_client/wayland_handles.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace vesk::platform::wayland_client {

using Clock = std::chrono::steady_clock;

// Destructors for Proxy: the protocol's own are static inline, which a
// template argument of a class in a header must not name.
void destroyOutput(wl_output* output);  // release where the version has it, else destroy
void destroyRegistry(wl_registry* registry);
void destroyShm(wl_shm* shm);
void destroyCallback(wl_callback* callback);
void destroyXdgOutput(zxdg_output_v1* output);
void destroyXdgOutputManager(zxdg_output_manager_v1* manager);
void destroyScreencopyManager(zwlr_screencopy_manager_v1* manager);
void destroyScreencopyFrame(zwlr_screencopy_frame_v1* frame);

// One output as the compositor describes it.
struct Output {
  std::uint32_t globalName = 0;  // the registry's name for the global
  Proxy<wl_output, &destroyOutput> output;
  Proxy<zxdg_output_v1, &destroyXdgOutput> xdgOutput;
  std::string name;  // e.g. "HEADLESS-1"; stable while the output exists
  std::string description;
  std::int32_t x = 0;  // logical position in the compositor's layout
  std::int32_t y = 0;
  std::int32_t logicalWidth = 0;  // logical size (points)
  std::int32_t logicalHeight = 0;
  std::int32_t modeWidth = 0;  // current mode, pixels
  std::int32_t modeHeight = 0;
  std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  std::int32_t scale = 1;
  bool removed = false;  // the compositor withdrew it

  // The logical size, or the mode's size divided by the scale when the
  // compositor has not said (no xdg-output).
  std::int32_t pointWidth() const;
  std::int32_t pointHeight() const;
};

// The description of a connection-level failure, used by every part of the
// backend so that the host sees one wording.
Error connectionLostError();

class Connection {
 public:
  // Connects to the compositor at `address` (its handed socket while that
  // has not been taken, else its display in its runtime directory), binds the globals
  // and waits until every output has been described, all within `timeout`:
  // a compositor that never accepts the connection is given up on then too.
  // The error says what failed (with libwayland's own messages); a
  // compositor without screencopy is no error here (screencopy() is then
  // null).
  static Result<std::unique_ptr<Connection>> open(const CompositorAddress& address, std::chrono::milliseconds timeout);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  wl_display* display() const { return display_.get(); }
  wl_shm* shm() const { return shm_.get(); }
  zwlr_screencopy_manager_v1* screencopy() const { return screencopy_.get(); }
  std::uint32_t screencopyVersion() const { return screencopyVersion_; }
  // The socket name connected to, for messages.
  const std::string& socketName() const { return socketName_; }

  // Outputs in the order the compositor announced them, removed ones included
  // (marked) until the next refresh.
  const std::vector<std::unique_ptr<Output>>& outputs() const { return outputs_; }
  // The output of that name that is still there, or null.
  Output* findOutput(std::string_view name) const;
  // Forgets removed outputs (their objects are destroyed).
  void pruneRemoved();

  // Sends what is queued, waits until an event arrives, `wakeFd` (if not -1)
  // becomes readable or `deadline` passes, then runs the handlers of what
  // arrived. *woken tells whether wakeFd was readable. An error once the
  // connection is lost or the compositor sent a protocol error.
  std::optional<Error> dispatchOnce(Clock::time_point deadline, int wakeFd = -1, bool* woken = nullptr);
  // Waits until the compositor has handled everything sent so far (and its
  // answers have been dispatched); an error on timeout or loss.
  std::optional<Error> roundtrip(std::chrono::milliseconds timeout);
  // Set once the connection is unusable.
  std::optional<Error> failure() const;

 private:
  Connection() = default;
  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
  static void onGlobalRemove(void* data, wl_registry* registry, std::uint32_t name);
  void describeOutput(Output& output);

  // Destroyed in reverse order: every proxy before the display.
  DisplayHandle display_;
  std::string socketName_;
  Proxy<wl_registry, &destroyRegistry> registry_;
  Proxy<wl_shm, &destroyShm> shm_;
  Proxy<zxdg_output_manager_v1, &destroyXdgOutputManager> xdgOutputManager_;
  Proxy<zwlr_screencopy_manager_v1, &destroyScreencopyManager> screencopy_;
  std::uint32_t screencopyVersion_ = 0;
  std::vector<std::unique_ptr<Output>> outputs_;
};

// Why a compositor reached at `c` cannot serve captures: it offers no
// screen copies.
Error noScreencopyError(const Connection& c);

// The display identifier of an output (capture_core/display_id.h).
using capture_core::displayIdForOutputName;

}  // namespace vesk::platform::wayland_client
