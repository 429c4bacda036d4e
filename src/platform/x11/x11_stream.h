#pragma once

// The X11 capture engine: streams of frames (and audio, when asked for) and
// still images of a display or a window. The capture service makes filters
// and configurations; this is where pixels come from.
//
// A stream runs one capture thread with its own X connection. At each frame
// time (the configuration's minimum frame interval, at most 60 per second) it
// delivers, when the output has a buffer free (queueDepth buffers in all):
//   complete  - a new image, when something in the captured area changed
//               (Damage), the pointer moved there while shown, or first;
//   idle      - no image: nothing changed since the last complete frame;
//   suspended - no image: a window that is not mapped.
// When every buffer is still with the output, or the last frame has not
// reached the output yet (it waits on the queue behind an earlier one), that
// frame time is skipped: a frame then would only wait, stale and in memory
// (the shared capture core's pacing, see capture_core/capture_source.h).
// Window streams capture the client window through Composite (see
// window_source.h); a display follows its monitor when the screen changes
// (display_source.h).
// The stream ends by itself, through the delegate, when the window is
// destroyed ("window <id> was closed"), the display's monitor goes ("display
// <name> is no longer available"), the X server goes ("X server connection
// lost") or the audio capture ends.

#include <memory>
#include <string>

#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"
#include "platform/media_codecs.h"
#include "platform/x11/x11_types.h"

namespace vesk::platform::x11 {

// A capture stream over the filter (display: the monitor rectangle of the root; window: the window's own contents
// through Composite), delivering BGRA frames at the configured size to the screen output and, when an audio output
// was added, audio blocks to it, recorded through `audio`.
std::shared_ptr<Stream> makeX11Stream(ServerAddress server, std::shared_ptr<const X11ContentFilter> filter,
                                      const StreamConfiguration::Settings& settings,
                                      std::shared_ptr<StreamDelegate> delegate,
                                      std::shared_ptr<const capture_core::AudioSource> audio);

// One still image of the filter at settings.width x settings.height, cursor as settings.showsCursor. Blocking; opens
// its own connection; several may run at once on different threads.
Result<std::shared_ptr<const Image>> captureStillImage(const ServerAddress& server, const X11ContentFilter& filter,
                                                       const StreamConfiguration::Settings& settings);

// The same over a connection that the caller keeps (and may use from other threads meanwhile), without the cursor
// whatever settings.showsCursor says: following the pointer's shape selects events on the connection for good, so a
// still with the pointer needs a connection of its own (the overload above). The still selects no events and leaves
// no resource behind on the connection. An error of "X server connection lost" means the connection broke.
Result<std::shared_ptr<const Image>> captureStillImage(const Connection& connection, const X11ContentFilter& filter,
                                                       const StreamConfiguration::Settings& settings);

}  // namespace vesk::platform::x11
