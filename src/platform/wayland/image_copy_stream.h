#pragma once

// Streams and still images through image-copy-capture (image_copy_capture.h):
// a display through its output's source, a window of the toplevel list
// through its own source, so that a covered window streams its own pixels.
//
// A stream keeps one copy in flight: once one is ready and drawn into a
// frame, the next is asked for at once, and the compositor answers it only
// when the source has changed, so a still source costs nothing and a change
// is taken as soon as the compositor reports it (within the frame rate).
// The buffer follows the session's constraints: a new size or format makes
// a new buffer, and a copy failed on the old one is asked for again. A
// stopped session ends the stream: "window <id> was closed" for a window,
// "display <name> is no longer available" for a display.

#include <memory>

#include "platform/capture_core/capture_source.h"
#include "platform/capture_service.h"
#include "platform/wayland/image_copy_capture.h"
#include "platform/wayland/wayland_types.h"
#include "platform/wayland_client/wayland_connection.h"

namespace vesk::platform::wayland {

// Whether `capture` can serve the filter (a window of the toplevel list, a
// display where outputs have a source).
bool imageCopyServes(const ImageCopyCapture& capture, const WaylandContentFilter& filter);

// A source over `capture` (and its connection, which both must outlive it)
// for a filter it serves.
std::unique_ptr<capture_core::CaptureSource> makeImageCopySource(ImageCopyCapture& capture,
                                                                 std::shared_ptr<const WaylandContentFilter> filter,
                                                                 bool showsCursor);

// One still image of the filter at settings.width x settings.height through
// a session of its own, within `timeout`.
Result<std::shared_ptr<const Image>> captureImageCopyStill(ImageCopyCapture& capture,
                                                           const WaylandContentFilter& filter,
                                                           const StreamConfiguration::Settings& settings,
                                                           std::chrono::milliseconds timeout);

// The size of one copy of the toplevel (its buffer's size), within
// `timeout`; none when the compositor does not say.
struct CopySize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
// The sizes of the copies of `toplevels`, in their order (0x0 where the
// compositor did not say), asked for all at once.
std::vector<CopySize> toplevelCopySizes(ImageCopyCapture& capture, const std::vector<const Toplevel*>& toplevels,
                                        std::chrono::milliseconds timeout);

}  // namespace vesk::platform::wayland
