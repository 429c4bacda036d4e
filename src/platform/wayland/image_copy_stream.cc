/*
 * Feeds a capture stream, takes single stills and measures windows, all through copy sessions that
 * answer as the connection is dispatched. In a stream, service() asks for the first copy and
 * repeats failed ones, wait() dispatches the events that move the session on, and produce() draws
 * a ready copy and asks for the next. They share one session and one buffer, and start() has to
 * succeed before the others, which use the session unchecked. The still and size functions open
 * sessions of their own and run their own dispatch loops until a deadline.
 */
#include "platform/wayland/image_copy_stream.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture_core/pixels.h"
#include "platform/wayland/copied_image.h"

namespace vesk::platform::wayland {

namespace {

using capture_core::CaptureSource;
using capture_core::FrameKind;
using capture_core::FrameTarget;
using capture_core::StillImage;
using capture_core::StreamCore;

constexpr int kFailuresInARow = 5;  // copies that may fail in a row before the stream gives up

Error outputGone(const std::string& name) { return Error{"display " + name + " is no longer available"}; }
Error windowClosed(std::uint32_t id) { return Error{"window " + std::to_string(id) + " was closed"}; }

bool isWindow(const WaylandContentFilter& f) { return f.kind == WaylandContentFilter::Kind::window; }

// A session on the filter's source, or why there is none.
Result<std::unique_ptr<CopySession>> openSession(const ImageCopyCapture& capture, const WaylandContentFilter& filter,
                                                 bool cursor) {
  // The toplevel or output is looked up anew here, since it may have gone after the filter was
  // made; that gives the same error as a source lost while streaming.
  if (isWindow(filter)) {
    const Toplevel* t = capture.findToplevel(filter.window.windowID);
    if (t == nullptr) return base::unexpected(windowClosed(filter.window.windowID));
    return CopySession::open(capture, capture.sourceFor(*t), cursor);
  }
  const Output* o = capture.connection().findOutput(filter.display.name);
  if (o == nullptr) return base::unexpected(outputGone(filter.display.name));
  return CopySession::open(capture, capture.sourceFor(*o), cursor);
}

// Keeps at most one copy in flight. Errors met while producing a frame are held until the next
// wait(), because produce() can return only a FrameKind.
class ImageCopySource final : public CaptureSource {
 public:
  ImageCopySource(ImageCopyCapture& capture, std::shared_ptr<const WaylandContentFilter> filter, bool showsCursor)
      : capture_(capture), filter_(std::move(filter)), showsCursor_(showsCursor) {}

  std::optional<Error> start(StreamCore&) override {
    auto session = openSession(capture_, *filter_, showsCursor_);
    if (!session) return session.error();
    session_ = std::move(*session);
    if (session_->stopped()) return gone();
    scaleHelper_.emplace();
    return std::nullopt;
  }

  std::optional<Error> service() override {
    // Checked first, so that a broken connection is reported as itself and not as a closed window
    // or a missing display.
    if (auto e = capture_.connection().failure()) return e;
    // The session's end and the loss of the window or output are separate events; whichever is
    // seen first ends the stream.
    if (session_->stopped() || sourceGone()) return gone();
    const auto& constraints = session_->constraints();
    if (!constraints.known()) return std::nullopt;  // the first constraints are on their way
    if (auto bad = constraints.unusable()) return bad;
    switch (session_->frameState()) {
      case CopySession::FrameState::none:
        return askForCopy();
      case CopySession::FrameState::failed:
        // A refusal for the buffer does not count as a failure. If the copy was asked for under
        // generation 1, nothing is done while the generation is still 1; once it is 2, the copy is
        // asked for again.
        if (session_->failure() == CopySession::Failure::bufferConstraints) {
          // The source changed size or format: the copy is asked for again,
          // into a buffer that fits, once the new constraints are here.
          if (constraints.generation() == askedAtGeneration_) return std::nullopt;
          return askForCopy();
        }
        // Four failures are each followed by a new request and the fifth ends the stream. A frame
        // that was drawn sets the count back to zero, so scattered failures do not add up.
        if (++failures_ >= kFailuresInARow) return Error{"the Wayland compositor keeps failing image copies"};
        return askForCopy();
      case CopySession::FrameState::capturing:
      case CopySession::FrameState::ready:
        break;
    }
    return std::nullopt;
  }

  FrameKind produce(const FrameTarget& frame) override {
    if (session_->frameState() != CopySession::FrameState::ready) {
      // Before the first drawn frame there is nothing to show yet; after it, no ready copy means
      // that the last picture still holds.
      return firstFrame_ ? FrameKind::notYet : FrameKind::idle;
    }
    if (!drawInto(session_->image(), frame.data, frame.bytesPerRow, frame.width, frame.height,
                  scaleHelper_ ? &*scaleHelper_ : nullptr)) {
      // Releasing the copy that could not be drawn lets service() ask for another; kept, it would
      // stay ready and be tried again each time.
      session_->releaseFrame();
      return FrameKind::skip;
    }
    failures_ = 0;
    firstFrame_ = false;
    // Read before the release, while the time still belongs to the frame just drawn.
    if (frame.capturedAt != nullptr) *frame.capturedAt = session_->capturedAt();
    // The buffer is read: the next copy is asked for at once and comes when
    // the source changes.
    session_->releaseFrame();
    // The frame already drawn is good, so it is still delivered as complete; the error of the next
    // request comes out of wait().
    if (auto e = askForCopy()) failure_ = e;
    return FrameKind::complete;
  }

  bool hasChange() const override { return session_->frameState() == CopySession::FrameState::ready; }

  std::optional<Error> wait(Clock::time_point deadline, int wakeFd, bool* woken) override {
    if (failure_) return failure_;
    return capture_.connection().dispatchOnce(deadline, wakeFd, woken);
  }

  void finish() override {
    scaleHelper_.reset();
    // The session goes before the buffer, since a pending copy may still be writing into it.
    session_.reset();
    buffer_ = ShmBuffer();
  }

 private:
  Error gone() const {
    return isWindow(*filter_) ? windowClosed(filter_->window.windowID) : outputGone(filter_->display.name);
  }

  bool sourceGone() const {
    if (isWindow(*filter_)) return capture_.findToplevel(filter_->window.windowID) == nullptr;
    return capture_.connection().findOutput(filter_->display.name) == nullptr;
  }

  std::optional<Error> askForCopy() {
    if (session_->stopped()) return gone();
    // Noted before the request, so that a refusal can be told from one already answered by newer
    // constraints.
    askedAtGeneration_ = session_->constraints().generation();
    return session_->capture(buffer_);
  }

  ImageCopyCapture& capture_;
  // Shared ownership keeps the filter alive as long as the source, which reads its window id or
  // display name on each check.
  const std::shared_ptr<const WaylandContentFilter> filter_;
  const bool showsCursor_;
  ShmBuffer buffer_;  // before session_: a pending copy writes into it
  std::unique_ptr<CopySession> session_;
  std::optional<capture_core::ScaleHelper> scaleHelper_;
  std::optional<Error> failure_;
  std::uint64_t askedAtGeneration_ = 0;  // the constraints the copy in flight was asked under
  bool firstFrame_ = true;
  int failures_ = 0;
};

}  // namespace

bool imageCopyServes(const ImageCopyCapture& capture, const WaylandContentFilter& filter) {
  return isWindow(filter) ? filter.window.toplevel && capture.capturesToplevels() : capture.capturesOutputs();
}

std::unique_ptr<CaptureSource> makeImageCopySource(ImageCopyCapture& capture,
                                                   std::shared_ptr<const WaylandContentFilter> filter,
                                                   bool showsCursor) {
  return std::make_unique<ImageCopySource>(capture, std::move(filter), showsCursor);
}

Result<std::shared_ptr<const Image>> captureImageCopyStill(ImageCopyCapture& capture,
                                                           const WaylandContentFilter& filter,
                                                           const StreamConfiguration::Settings& settings,
                                                           std::chrono::milliseconds timeout) {
  // Settings that cannot give an image are refused before a session is opened.
  if (auto bad = capture_core::checkOutputSize(settings)) return base::unexpected(*bad);
  auto session = openSession(capture, filter, settings.showsCursor);
  if (!session) return base::unexpected(session.error());
  auto& s = **session;
  ShmBuffer buffer;
  // One deadline covers the wait for constraints, the copy and every retry.
  const auto deadline = Clock::now() + timeout;
  bool asked = false;
  std::uint64_t askedAt = 0;
  int failures = 0;
  // Each pass acts on what the events so far have said, then dispatches for more. The deadline is
  // tested after the state, so a copy that the last dispatch made ready is still used.
  for (;;) {
    if (s.stopped()) {
      return base::unexpected(isWindow(filter) ? windowClosed(filter.window.windowID)
                                               : outputGone(filter.display.name));
    }
    if (s.constraints().known()) {
      if (auto bad = s.constraints().unusable()) return base::unexpected(*bad);
      const auto state = s.frameState();
      if (state == CopySession::FrameState::ready) break;
      // A copy refused for its buffer is asked for again once the new
      // constraints are here.
      const bool refit = state == CopySession::FrameState::failed &&
                         s.failure() == CopySession::Failure::bufferConstraints &&
                         s.constraints().generation() != askedAt;
      // Asks in three cases: no copy was asked for yet, newer constraints followed a refused
      // buffer, or the copy failed for another reason. A pending copy, or a refusal without new
      // constraints, just waits.
      if (!asked || refit ||
          (state == CopySession::FrameState::failed && !refit &&
           s.failure() != CopySession::Failure::bufferConstraints)) {
        // The first request and refits are not counted. With plain failures alone, five copies are
        // tried, and the fifth failure returns the error.
        if (asked && !refit && ++failures >= kFailuresInARow) {
          return base::unexpected(Error{"the Wayland compositor could not copy the image"});
        }
        askedAt = s.constraints().generation();
        if (auto e = s.capture(buffer)) return base::unexpected(*e);
        asked = true;
      }
    }
    if (Clock::now() >= deadline) {
      return base::unexpected(Error{"the Wayland compositor did not copy the image in time"});
    }
    if (auto e = capture.connection().dispatchOnce(deadline)) return base::unexpected(*e);
  }
  const auto width = static_cast<int>(settings.width);
  const auto height = static_cast<int>(settings.height);
  auto image = std::make_shared<StillImage>(width, height);
  // Rows are packed at four bytes a pixel: a width of 1920 gives 7680 bytes per row.
  if (!drawInto(s.image(), image->data(), static_cast<std::size_t>(width) * 4, width, height)) {
    return base::unexpected(Error{"cannot scale the image"});
  }
  return std::shared_ptr<const Image>(std::move(image));
}

std::vector<CopySize> toplevelCopySizes(ImageCopyCapture& capture, const std::vector<const Toplevel*>& toplevels,
                                        std::chrono::milliseconds timeout) {
  std::vector<std::unique_ptr<CopySession>> sessions;
  // All sessions are opened before the first dispatch, so the compositor can answer them together
  // and the timeout is shared, not spent per window.
  for (const Toplevel* t : toplevels) sessions.push_back(CopySession::open(capture, capture.sourceFor(*t), false));
  const auto deadline = Clock::now() + timeout;
  auto allKnown = [&] {
    // A stopped session counts as settled, as it has no more constraints to wait for; otherwise
    // one closed window would use up the whole timeout. An empty list is settled at once.
    return std::all_of(sessions.begin(), sessions.end(),
                       [](const auto& s) { return s->stopped() || s->constraints().known(); });
  };
  while (!allKnown() && Clock::now() < deadline) {
    // A connection error only ends the wait; the sizes that have already come are still returned.
    if (capture.connection().dispatchOnce(deadline)) break;
  }
  std::vector<CopySize> sizes;
  for (const auto& s : sessions) {
    const auto& layout = s->constraints().layout();
    // Each session adds an entry, which keeps the result in step with `toplevels`: if the second
    // of three gave no layout, the second size is 0x0 and the third stays third.
    sizes.push_back(layout ? CopySize{layout->width, layout->height} : CopySize{});
  }
  return sizes;
}

}  // namespace vesk::platform::wayland
