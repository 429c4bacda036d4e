#pragma once

// Streams and still images of one of mutter's monitors, through a screen
// cast of mutter's own (no dialog; mutter shows its screen-sharing indicator
// while one runs), consumed over PipeWire (pipewire/node_stream.h).
//
// A stream's capture thread keeps a session-bus connection for the life of
// the capture (mutter ends the cast when it closes). The stream ends by
// itself, through the delegate, when the cast ends (the compositor went, or
// the monitor): "the screen cast of display <connector> ended", or when
// mutter no longer lists the monitor: "display <connector> is no longer
// available".

#include <memory>
#include <mutex>
#include <string>

#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"

namespace vesk::platform::gnome {

// Where mutter and the PipeWire daemon it casts to are.
struct MutterAddress {
  std::string busAddress;      // the session bus
  std::string pipewireSocket;  // the daemon's socket
};

// A stream of the monitor named `connector` ("Meta-0"), with the pointer
// painted in when settings.showsCursor is set.
std::shared_ptr<Stream> makeMonitorStream(const MutterAddress& address, std::string connector,
                                          const StreamConfiguration::Settings& settings,
                                          std::shared_ptr<StreamDelegate> delegate,
                                          std::shared_ptr<const capture_core::AudioSource> audio);

// One still image of that monitor at settings.width x settings.height, from
// the first picture of a cast of its own. Blocks the calling thread (at most
// a few seconds). Stills taken at once share `contextLock` (see
// pipewire::captureNodeStill).
Result<std::shared_ptr<const Image>> captureMonitorStill(const MutterAddress& address, const std::string& connector,
                                                         const StreamConfiguration::Settings& settings,
                                                         std::mutex& contextLock);

}  // namespace vesk::platform::gnome
