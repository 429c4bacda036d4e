#pragma once

// The X11 capture engine: streams of frames (and audio, when asked for) and
// still images of a display or a window. The capture service makes filters
// and configurations; this is where pixels come from.

#include <memory>
#include <string>

#include "platform/capture_service.h"
#include "platform/media_codecs.h"
#include "platform/x11/x11_types.h"

namespace vesk::platform::x11 {

// A capture stream over the filter (display: the monitor rectangle of the root; window: the window's own contents
// through Composite), delivering BGRA frames at the configured size to the screen output and, when an audio output
// was added, audio blocks to it.
std::shared_ptr<Stream> makeX11Stream(std::string displayName, std::shared_ptr<const X11ContentFilter> filter,
                                      const StreamConfiguration::Settings& settings,
                                      std::shared_ptr<StreamDelegate> delegate);

// One still image of the filter at settings.width x settings.height, cursor as settings.showsCursor. Blocking; opens
// its own connection; several may run at once on different threads.
Result<std::shared_ptr<const Image>> captureStillImage(const std::string& displayName, const X11ContentFilter& filter,
                                                       const StreamConfiguration::Settings& settings);

}  // namespace vesk::platform::x11
