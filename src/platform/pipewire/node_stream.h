#pragma once

// Streams and still images of one PipeWire video node (a screen cast),
// for the front-ends that start casts their own way (mutter's screen casts,
// the ScreenCast portal, a compositor's own protocol): the front-end says
// where the node is and watches its own end of the cast; everything PipeWire
// (connecting, negotiating, mapping, scaling into the pooled frames) is
// done here, on the shared capture core.
//
// A compositor paints into a cast only when something changed, at most at
// the configured rate; a frame time with a new picture delivers it scaled
// into a pooled BGRA frame (complete), one without delivers an idle frame,
// so a still screen costs no pixel work. The stream ends by itself, through
// the delegate, when the node goes ("the screen cast of <description>
// ended") or when the front-end reports that its cast ended.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "platform/capture_core/audio_source.h"
#include "platform/capture_core/capture_source.h"
#include "platform/capture_service.h"

namespace vesk::platform::pipewire {

// Where a cast's node is and what it shows.
struct NodeAddress {
  // A PipeWire remote's descriptor that the cast's maker opened for it (the
  // portal's), taken over by the consumer; without one the consumer connects
  // to the daemon at socketPath.
  base::UniqueFd remote;
  std::string socketPath;  // $XDG_RUNTIME_DIR/pipewire-0 or $PIPEWIRE_REMOTE's
  std::uint32_t nodeId = 0;
  std::string description;  // what the node shows, for messages: "display Meta-0"
};

// What a front-end supplies for a stream: the cast, on the stream's capture
// thread (every operation runs there, in this order: start once; check any
// number of times; end once, also after a failed start).
class CastSession {
 public:
  virtual ~CastSession() = default;

  // Starts the cast (on connections of the session's own, which it keeps
  // until end()): where its node is, or the error that fails the stream's
  // start. A start that waits for a person names how to give the wait up
  // through core.setStartCancel.
  virtual Result<NodeAddress> start(capture_core::StreamCore& core) = 0;

  // Handles the front-end's own events and says whether the cast ended on
  // the other side (the compositor closed it, the monitor or window went):
  // an error ends the stream with it. Called at least every kCheckInterval,
  // and as soon as eventFd() is readable.
  virtual std::optional<Error> check() { return std::nullopt; }

  // A descriptor that is readable when check() has work (a compositor
  // connection), or -1: check() is then only called every kCheckInterval.
  virtual int eventFd() const { return -1; }

  // Ends the cast. The node's consumer is closed already.
  virtual void end() {}

  static constexpr std::chrono::milliseconds kCheckInterval{500};
};

// A stream of the node that `session`'s cast names, run by the shared
// capture core on a thread called threadName; it asks the node for at most
// the configured frame rate. Audio as capture_core::makeThreadedStream.
std::shared_ptr<Stream> makeCastStream(const char* threadName, const StreamConfiguration::Settings& settings,
                                       std::shared_ptr<StreamDelegate> delegate, std::unique_ptr<CastSession> session,
                                       std::shared_ptr<const capture_core::AudioSource> audio);

// One still image of the node at settings.width x settings.height, from its
// first picture: waits for it at most `timeout`. Blocks the calling thread.
// Stills taken at once on several threads are given the same contextLock
// (see PipeWireVideo::Options); null when none runs beside this one.
Result<std::shared_ptr<const Image>> captureNodeStill(NodeAddress node, const StreamConfiguration::Settings& settings,
                                                      std::chrono::milliseconds timeout, std::mutex* contextLock);

}  // namespace vesk::platform::pipewire
