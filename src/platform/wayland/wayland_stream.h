#pragma once

// The Wayland capture engine: streams of frames (and audio, when asked for)
// and still images of an output or of a window's rectangle, through
// wlr-screencopy into wl_shm buffers.
//
// A stream runs one capture thread with its own compositor connection. At
// each frame time (the configuration's minimum frame interval, at most 60 per
// second) it delivers, when the output has a buffer free (queueDepth buffers
// in all):
//   complete  - a new image: the first one, then whenever the compositor
//               reports a change (copy_with_damage answered);
//   idle      - no image: the compositor has seen no change since;
//   suspended - no image: the window is on a hidden workspace or off every
//               output.
// When every buffer is still with the output, or the last frame has not
// reached the output yet, that frame time is skipped (the shared capture
// core's pacing, see capture_core/capture_source.h).
// A window is the box of its output where sway shows it (re-read from sway's
// IPC a few times a second, so moves and resizes are followed); whatever
// covers it is in the frames too. The stream ends by itself, through the
// delegate, when the window is closed ("window <id> was closed"), the output
// goes ("display <name> is no longer available"), the compositor goes ("the
// Wayland compositor connection was lost") or the audio capture ends.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"
#include "platform/media_codecs.h"
#include "platform/wayland/screencopy_frame.h"
#include "platform/wayland/wayland_types.h"
#include "platform/wayland_client/wayland_connection.h"

namespace vesk::platform::wayland {

using wayland_client::Clock;
using wayland_client::CompositorAddress;
using wayland_client::Connection;
using wayland_client::noScreencopyError;
using wayland_client::Output;
using wayland_client::ShmBuffer;

// A capture stream over the filter, delivering BGRA frames at the configured
// size to the screen output and, when an audio output was added, audio blocks
// to it (recorded through `audio`), over a connection of its own to the
// compositor at `compositor`.
std::shared_ptr<Stream> makeWaylandStream(CompositorAddress compositor,
                                          std::shared_ptr<const WaylandContentFilter> filter,
                                          const StreamConfiguration::Settings& settings,
                                          std::shared_ptr<StreamDelegate> delegate,
                                          std::shared_ptr<const capture_core::AudioSource> audio);

// Whole-output copies shared by the still images of one batch: each output is
// copied once (per cursor setting), and every image of it or of a window on
// it is cut from that copy. Used on one thread with one connection.
class OutputSnapshots {
 public:
  explicit OutputSnapshots(Connection& connection) : connection_(connection) {}
  OutputSnapshots(const OutputSnapshots&) = delete;
  OutputSnapshots& operator=(const OutputSnapshots&) = delete;
  ~OutputSnapshots();

  // One still image of the filter at settings.width x settings.height.
  Result<std::shared_ptr<const Image>> capture(const WaylandContentFilter& filter,
                                               const StreamConfiguration::Settings& settings);

 private:
  struct Snapshot {
    ShmBuffer buffer;
    std::unique_ptr<ScreencopyFrame> frame;
  };
  Result<const Snapshot*> snapshotOf(Output& output, bool cursor);

  Connection& connection_;
  std::map<std::pair<std::string, bool>, std::unique_ptr<Snapshot>> snapshots_;
};

}  // namespace vesk::platform::wayland
