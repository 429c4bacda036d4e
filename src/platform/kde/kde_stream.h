#pragma once

// The KDE Plasma capture engine: streams and still images of a window or an
// output through KWin's own screen casts (no dialog for a program KWin
// knows), consumed over PipeWire.
//
// A stream is a source of the shared Linux capture core (capture_source.h),
// which paces it. Its capture thread keeps its own Wayland connection to
// KWin for the life of the capture (KWin ends a client's casts when the
// client goes) and its own PipeWire connection, and sleeps on both between
// frame times. KWin paints into the cast only when something changed; a
// frame time with a new picture delivers it scaled into a pooled frame, one
// without an idle frame. The start waits, bounded, for KWin's node and its
// first picture, so a cast KWin refuses or never fills fails the start with
// the reason. The stream ends by itself, through the delegate, when the
// window closes, the output goes, the cast ends or KWin goes.

#include <memory>
#include <mutex>

#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"
#include "platform/kde/kde_types.h"

namespace vesk::platform::kde {

std::shared_ptr<Stream> makeKdeStream(const KdeSettings& settings, std::shared_ptr<const KdeContentFilter> filter,
                                      const StreamConfiguration::Settings& configuration,
                                      std::shared_ptr<StreamDelegate> delegate,
                                      std::shared_ptr<const capture_core::AudioSource> audio);

// One still image of the filter's window or output at configuration.width x
// configuration.height, from the first picture of a short-lived cast of its
// own. Blocks the calling thread, two seconds at most. Stills taken at once
// share `contextLock` (PipeWire's set-up is not safe on two threads at once).
Result<std::shared_ptr<const Image>> captureKdeStill(const KdeSettings& settings, const KdeContentFilter& filter,
                                                     const StreamConfiguration::Settings& configuration,
                                                     std::mutex& contextLock);

}  // namespace vesk::platform::kde
