#pragma once

// The standard image-copy-capture protocols on one connection: the copy
// manager (ext-image-copy-capture-v1), the sources of outputs and of
// toplevels (ext-image-capture-source-v1) and the toplevel list
// (ext-foreign-toplevel-list-v1). A toplevel is captured as itself, whatever
// covers it. Compositors that offer these: wlroots 0.19 and later (sway
// 1.11+), and others that are not wlroots-based.
//
// A session is opened on a source and answers with the constraints of the
// buffers it copies into (copy_constraints.h); frames are asked for one at a
// time. After its first frame a session copies only once the source has
// changed since the last copy, so a pending frame on a still source costs
// nothing. A session is `stopped` for good when its source goes (the window
// closed, the output withdrawn).
//
// Threading: the connection's thread. Not movable (listeners point at the
// objects); held by unique_ptr.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ext-foreign-toplevel-list-v1-client-protocol.h"
#include "ext-image-capture-source-v1-client-protocol.h"
#include "ext-image-copy-capture-v1-client-protocol.h"
#include "platform/capture_service.h"
#include "platform/wayland/copied_image.h"
#include "platform/wayland/copy_constraints.h"
#include "platform/wayland_client/wayland_connection.h"
#include "platform/wayland_client/wayland_handles.h"

namespace vesk::platform::wayland {

using wayland_client::Clock;
using wayland_client::Connection;
using wayland_client::Global;
using wayland_client::Output;
using wayland_client::Proxy;
using wayland_client::ShmBuffer;

void destroyCopyManager(ext_image_copy_capture_manager_v1* manager);
void destroyOutputSourceManager(ext_output_image_capture_source_manager_v1* manager);
void destroyToplevelSourceManager(ext_foreign_toplevel_image_capture_source_manager_v1* manager);
void destroyToplevelList(ext_foreign_toplevel_list_v1* list);
void destroyToplevelHandle(ext_foreign_toplevel_handle_v1* handle);
void destroyCaptureSource(ext_image_capture_source_v1* source);
void destroyCopySession(ext_image_copy_capture_session_v1* session);
void destroyCopyFrame(ext_image_copy_capture_frame_v1* frame);

using CaptureSourceProxy = Proxy<ext_image_capture_source_v1, &destroyCaptureSource>;

// One toplevel of the list, as the compositor last described it (its `done`).
struct Toplevel {
  Proxy<ext_foreign_toplevel_handle_v1, &destroyToplevelHandle> handle;
  std::string identifier;  // stable and unique while the toplevel exists
  std::string title;
  std::string appId;
  bool described = false;  // a first `done` has come
  bool closed = false;     // the toplevel is gone; the handle is inert
  // What the events since the last `done` said.
  std::string pendingTitle;
  std::string pendingAppId;
  std::string pendingIdentifier;
};

// A window id for a toplevel's identifier: the same for the same identifier
// in every process (a host lists, then streams by id in another run), never
// zero.
std::uint32_t windowIdForToplevel(std::string_view identifier);

// Whether the compositor of `connection` offers image copies (the copy
// manager and a source of outputs or of toplevels), from its globals alone.
bool offersImageCopies(const Connection& connection);

class ImageCopyCapture {
 public:
  // Binds the protocols' globals on `connection` and waits (within
  // `timeout`) until the toplevels are described. Null when the compositor
  // offers no copy manager or neither source; an error when the connection
  // fails meanwhile.
  static Result<std::unique_ptr<ImageCopyCapture>> bind(Connection& connection, std::chrono::milliseconds timeout);

  ImageCopyCapture(const ImageCopyCapture&) = delete;
  ImageCopyCapture& operator=(const ImageCopyCapture&) = delete;
  ~ImageCopyCapture();

  Connection& connection() const { return connection_; }
  ext_image_copy_capture_manager_v1* manager() const { return manager_.get(); }
  bool capturesOutputs() const { return static_cast<bool>(outputSources_); }
  // Windows need both the toplevel source and the list of toplevels.
  bool capturesToplevels() const { return toplevelSources_ && list_; }

  // The toplevels in the order the compositor announced them, closed ones
  // included (marked) until pruneClosed().
  const std::vector<std::unique_ptr<Toplevel>>& toplevels() const { return toplevels_; }
  // The described, open toplevel of that window id, or null.
  Toplevel* findToplevel(std::uint32_t windowId) const;
  void pruneClosed();

  // A source for the output or the toplevel; empty when the compositor
  // offers no source of that kind.
  CaptureSourceProxy sourceFor(const Output& output) const;
  CaptureSourceProxy sourceFor(const Toplevel& toplevel) const;

 private:
  explicit ImageCopyCapture(Connection& connection) : connection_(connection) {}
  static void onToplevel(void* data, ext_foreign_toplevel_list_v1* list, ext_foreign_toplevel_handle_v1* handle);
  static void onFinished(void* data, ext_foreign_toplevel_list_v1* list);

  Connection& connection_;
  Proxy<ext_image_copy_capture_manager_v1, &destroyCopyManager> manager_;
  Proxy<ext_output_image_capture_source_manager_v1, &destroyOutputSourceManager> outputSources_;
  Proxy<ext_foreign_toplevel_image_capture_source_manager_v1, &destroyToplevelSourceManager> toplevelSources_;
  Proxy<ext_foreign_toplevel_list_v1, &destroyToplevelList> list_;
  std::vector<std::unique_ptr<Toplevel>> toplevels_;
};

// One capture session on a source, and the one frame it has in flight.
class CopySession {
 public:
  enum class FrameState { none, capturing, ready, failed };
  enum class Failure { unknown, bufferConstraints, stopped };

  // Opens a session on `source` (taken: the session keeps it), with the
  // pointer painted in when paintCursor. Requests are only queued; the
  // connection's dispatch sends them and runs the session's events.
  static std::unique_ptr<CopySession> open(const ImageCopyCapture& capture, CaptureSourceProxy source,
                                           bool paintCursor);

  CopySession(const CopySession&) = delete;
  CopySession& operator=(const CopySession&) = delete;
  ~CopySession();  // destroys the frame, then the session: a pending copy is abandoned

  const CopyConstraints& constraints() const { return constraints_; }
  // The compositor ended the session (its source is gone).
  bool stopped() const { return stopped_; }

  // Asks for the next image into `buffer`, which is made anew when it does
  // not meet the constraints in force (and must outlive the frame); drops a
  // frame still pending. An error when the constraints are not known yet or
  // cannot be met, or the session is stopped.
  std::optional<Error> capture(ShmBuffer& buffer);
  FrameState frameState() const { return frameState_; }
  // Why the last frame failed (frameState failed).
  Failure failure() const { return failure_; }
  // Once ready: the copied pixels (empty before), and when the compositor
  // took them, in monotonic microseconds.
  CopiedImage image() const;
  std::int64_t capturedAt() const { return capturedAt_; }
  // Forgets the frame (ready or failed); the buffer keeps the pixels.
  void releaseFrame();

 private:
  explicit CopySession(const ImageCopyCapture& capture) : capture_(capture) {}
  static const ext_image_copy_capture_session_v1_listener kSessionListener;
  static const ext_image_copy_capture_frame_v1_listener kFrameListener;

  const ImageCopyCapture& capture_;
  CaptureSourceProxy source_;
  Proxy<ext_image_copy_capture_session_v1, &destroyCopySession> session_;
  Proxy<ext_image_copy_capture_frame_v1, &destroyCopyFrame> frame_;
  CopyConstraints constraints_;
  bool stopped_ = false;
  FrameState frameState_ = FrameState::none;
  Failure failure_ = Failure::unknown;
  // The buffer last captured into, and whether it still holds that image
  // whole: then only what the compositor reports changed is copied again.
  wl_buffer* lastBuffer_ = nullptr;
  bool bufferIntact_ = false;
  const ShmBuffer* frameBuffer_ = nullptr;  // the buffer of the frame in flight
  std::int64_t capturedAt_ = 0;
};

}  // namespace vesk::platform::wayland
