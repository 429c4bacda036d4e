#pragma once

// The GNOME capture engine: streams and still images of one of mutter's
// monitors, through a screen cast of mutter's own (no dialog; mutter shows its
// screen-sharing indicator while one runs) consumed over PipeWire.
//
// A stream is a source of the shared Linux capture core (capture_source.h),
// which paces it: its capture thread keeps a session-bus connection for the
// life of the capture (mutter ends the cast when it closes) and its own
// PipeWire connection, and sleeps on PipeWire's descriptor between frame
// times. Mutter paints into the cast only when something on the monitor
// changed, at most at the configured rate; a frame time with a new picture
// delivers it scaled into a pooled BGRA frame (complete), one without
// delivers an idle frame, so a still screen costs no pixel work. The stream
// ends by itself, through the delegate, when the cast ends (the compositor
// went, or the monitor): "the screen cast of display <connector> ended".

#include <memory>
#include <mutex>

#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"
#include "platform/pipewire/gnome_types.h"

namespace vesk::platform::pipewire {

std::shared_ptr<Stream> makeGnomeStream(const SessionAddresses& addresses,
                                        std::shared_ptr<const GnomeContentFilter> filter,
                                        const StreamConfiguration::Settings& settings,
                                        std::shared_ptr<StreamDelegate> delegate,
                                        std::shared_ptr<const capture_core::AudioSource> audio);

// One still image of the filter's monitor at settings.width x settings.height,
// from the first picture of a cast of its own. Blocks the calling thread
// (at most a few seconds). Stills taken at once share `contextLock` (see
// PipeWireVideo::Options).
Result<std::shared_ptr<const Image>> captureGnomeStill(const SessionAddresses& addresses,
                                                       const GnomeContentFilter& filter,
                                                       const StreamConfiguration::Settings& settings,
                                                       std::mutex& contextLock);

}  // namespace vesk::platform::pipewire
