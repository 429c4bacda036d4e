/*
 * Feeds pictures from one PipeWire node to the shared capture core, or takes a single still from
 * it. For a stream, the front-end's session starts first and names the node, then a consumer is
 * opened on it; after that the source waits, services both ends and produces a frame from the
 * newest picture. The session and the consumer are watched separately, and an error from either
 * ends the stream. A still uses the same consumer and scaling but has no session.
 */
#include "platform/pipewire/node_stream.h"

#include <poll.h>

#include <algorithm>
#include <utility>

#include "platform/pipewire/pipewire_video.h"

namespace vesk::platform::pipewire {

namespace {

using capture_core::CaptureSource;
using capture_core::Clock;
using capture_core::FrameKind;
using capture_core::FrameTarget;
using capture_core::StillImage;
using capture_core::StreamCore;

// Whole frames per second, rounded down and kept within 1 to 60: 33,333,333 ns gives 30, two
// seconds gives 0 and so 1, and a zero interval counts as 1 ns and gives 60.
int framesPerSecond(std::chrono::nanoseconds interval) {
  return static_cast<int>(std::clamp<std::int64_t>(1'000'000'000 / std::max<std::int64_t>(1, interval.count()), 1, 60));
}

// Takes the node by value because the remote descriptor it may hold changes owner: it is moved
// into the consumer.
Result<std::unique_ptr<PipeWireVideo>> openNode(NodeAddress node, int maxFramesPerSecond, std::mutex* contextLock) {
  PipeWireVideo::Options o;
  o.socketPath = std::move(node.socketPath);
  o.nodeId = node.nodeId;
  o.maxFramesPerSecond = maxFramesPerSecond;
  o.description = std::move(node.description);
  o.contextLock = contextLock;
  return PipeWireVideo::open(o, std::move(node.remote));
}

// A PipeWire screen cast as a source of the shared capture core: the
// front-end's session and the node's consumer live on the capture thread
// for the whole stream.
class CastSource final : public CaptureSource {
 public:
  explicit CastSource(std::unique_ptr<CastSession> session) : session_(std::move(session)) {}

  // If the node cannot be opened, the session has already started while video_ is still null;
  // finish() copes with that. The other steps use video_ unchecked, so they need a start that
  // succeeded.
  std::optional<Error> start(StreamCore& core) override {
    auto node = session_->start(core);
    if (!node) return node.error();
    auto video = openNode(std::move(*node),
                          framesPerSecond(capture_core::frameInterval(core.settings().minimumFrameInterval)), nullptr);
    if (!video) return video.error();
    video_ = std::move(*video);
    nextCheck_ = Clock::now() + CastSession::kCheckInterval;
    return std::nullopt;
  }

  std::optional<Error> service() override {
    video_->dispatch();
    if (auto e = video_->failure()) return e;
    // The exchange comes first so that the flag is cleared whenever it is looked at; an event then
    // leads to one check, not to one on every pass.
    if (std::exchange(sessionEvent_, false) || Clock::now() >= nextCheck_) {
      if (auto e = session_->check()) return e;
      nextCheck_ = Clock::now() + CastSession::kCheckInterval;
    }
    return std::nullopt;
  }

  // The compositor sends a picture only when the screen changed: a new one is
  // a complete frame, none since the last one an idle frame time.
  FrameKind produce(const FrameTarget& frame) override {
    const auto picture = video_->newest();
    // Before the first delivered picture there is nothing an idle frame could repeat, so the
    // answer is notYet.
    if (!picture) return sentOne_ ? FrameKind::idle : FrameKind::notYet;
    const bool ok = convertFrameInto(*picture, frame.data, frame.bytesPerRow, frame.width, frame.height);
    video_->release();
    // sentOne_ stays as it was, so a failed first conversion does not let later frame times report
    // idle.
    if (!ok) return FrameKind::skip;
    if (frame.capturedAt != nullptr) *frame.capturedAt = picture->capturedAt;
    sentOne_ = true;
    return FrameKind::complete;
  }

  std::optional<Error> wait(Clock::time_point deadline, int wakeFd, bool* woken) override {
    const auto until = std::min(deadline, nextCheck_);
    // Rounded up, so 0.4 ms left waits 1 ms instead of polling with 0 over and over until the time
    // comes. A time already past gives 0 and poll returns at once.
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(until - Clock::now(), Clock::duration::zero()));
    const int sessionFd = session_->eventFd();
    // A session without a descriptor gives -1, and the count passed to poll then leaves the third
    // entry out.
    pollfd fds[3] = {{video_->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}, {sessionFd, POLLIN, 0}};
    ::poll(fds, sessionFd >= 0 ? 3 : 2, static_cast<int>(ms.count()));
    if ((fds[1].revents & POLLIN) != 0) *woken = true;
    // Tests for any event, not just POLLIN, so a hangup or error on the session's descriptor also
    // brings on a check in the next service().
    if (sessionFd >= 0 && fds[2].revents != 0) sessionEvent_ = true;
    return std::nullopt;
  }

  // The consumer must be gone before the session ends its cast, as CastSession::end() expects.
  void finish() override {
    video_.reset();
    session_->end();
  }

 private:
  const std::unique_ptr<CastSession> session_;
  std::unique_ptr<PipeWireVideo> video_;
  Clock::time_point nextCheck_;
  bool sessionEvent_ = false;
  bool sentOne_ = false;
};

}  // namespace

std::shared_ptr<Stream> makeCastStream(const char* threadName, const StreamConfiguration::Settings& settings,
                                       std::shared_ptr<StreamDelegate> delegate, std::unique_ptr<CastSession> session,
                                       std::shared_ptr<const capture_core::AudioSource> audio) {
  return capture_core::makeThreadedStream(threadName, settings, std::move(delegate),
                                          std::make_unique<CastSource>(std::move(session)), std::move(audio));
}

Result<std::shared_ptr<const Image>> captureNodeStill(NodeAddress node, const StreamConfiguration::Settings& settings,
                                                      std::chrono::milliseconds timeout, std::mutex* contextLock) {
  if (auto bad = capture_core::checkOutputSize(settings)) return base::unexpected(*bad);
  // Copied before the node is moved away, for the timeout message.
  const std::string description = node.description;
  auto video = openNode(std::move(node), 60, contextLock);
  if (!video) return base::unexpected(video.error());
  // The deadline is set only now, so the time spent opening the node comes on top of the timeout.
  if (!(*video)->waitForFrame(Clock::now() + timeout)) {
    // Tells a broken connection or ended cast from a node that merely stayed silent.
    if (auto f = (*video)->failure()) return base::unexpected(*f);
    return base::unexpected(Error{"the compositor sent no picture of " + description + " in time"});
  }
  const auto width = static_cast<int>(settings.width);
  const auto height = static_cast<int>(settings.height);
  auto image = std::make_shared<StillImage>(width, height);
  // Rows are packed at four bytes a pixel, so a width of 1920 gives 7680 bytes per row.
  if (!convertFrameInto(*(*video)->newest(), image->data(), static_cast<std::size_t>(width) * 4, width, height)) {
    return base::unexpected(Error{"cannot scale the image"});
  }
  return std::shared_ptr<const Image>(std::move(image));
}

}  // namespace vesk::platform::pipewire
