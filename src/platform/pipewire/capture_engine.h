#pragma once

// The GNOME capture engine: streams and still images of one of mutter's
// monitors, through a screen cast of mutter's own (no dialog; mutter shows its
// screen-sharing indicator while one runs) consumed over PipeWire.
//
// A stream runs one capture thread with its own session-bus connection, kept
// for the life of the capture (mutter ends the cast when it closes), and its
// own PipeWire connection. Mutter paints into the cast only when something on
// the monitor changed, at most at the configured rate; the thread sleeps on
// PipeWire's descriptor in between, so a still screen costs nothing. Each new
// picture is scaled into a pooled BGRA frame and delivered complete, at most
// one per frame interval; when every frame of the pool is still with the
// output, the picture waits for the next interval. The stream ends by
// itself, through the delegate, when the cast ends (the compositor went, or
// the monitor): "the screen cast of display <connector> ended".

#include <memory>

#include "platform/capture_service.h"
#include "platform/pipewire/gnome_types.h"

namespace vesk::platform::pipewire {

std::shared_ptr<Stream> makeGnomeStream(const SessionAddresses& addresses,
                                        std::shared_ptr<const GnomeContentFilter> filter,
                                        const StreamConfiguration::Settings& settings,
                                        std::shared_ptr<StreamDelegate> delegate);

// One still image of the filter's monitor at settings.width x settings.height,
// from the first picture of a cast of its own. Blocks the calling thread
// (at most a few seconds).
Result<std::shared_ptr<const Image>> captureGnomeStill(const SessionAddresses& addresses,
                                                       const GnomeContentFilter& filter,
                                                       const StreamConfiguration::Settings& settings);

}  // namespace vesk::platform::pipewire
