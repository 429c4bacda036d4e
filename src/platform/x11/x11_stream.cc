#include "platform/x11/x11_stream.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include "platform/capture_core/capture_source.h"
#include "platform/capture_core/pixels.h"
#include "platform/x11/capture_cursor.h"
#include "platform/x11/capture_grabber.h"

namespace vesk::platform::x11 {

namespace {

using capture_core::CaptureSource;
using capture_core::checkOutputSize;
using capture_core::Clock;
using capture_core::FrameKind;
using capture_core::FrameTarget;
using capture_core::ScaleHelper;
using capture_core::scaleIntoOpaque;
using capture_core::StillImage;
using capture_core::StreamCore;

// The X side of a capture: its own connection, the grabber and, when the
// pointer is shown, the cursor overlay. Destroyed in reverse order, so every
// resource is released before the connection closes.
struct XSession {
  Connection connection;
  std::unique_ptr<Grabber> grabber;
  std::optional<CursorOverlay> cursor;
};

Result<XSession> openSession(const ServerAddress& server, const X11ContentFilter& filter, bool showsCursor,
                             const GrabberOptions& options) {
  auto connection = Connection::open(server);
  if (!connection) return base::unexpected(connection.error());
  auto grabber = Grabber::open(*connection, filter, options);
  if (!grabber) return base::unexpected(grabber.error());
  std::optional<CursorOverlay> cursor;
  if (showsCursor) cursor = CursorOverlay::open(connection->get(), connection->screen()->root);
  return XSession{std::move(*connection), std::move(*grabber), std::move(cursor)};
}

// Where the grabbed area goes in a frame of dstWidth x dstHeight that shows
// the whole source: all of it, but for a monitor reaching past the screen,
// whose part on the screen keeps its place and scale.
Grabber::Rect placementInFrame(const Grabber& grabber, int dstWidth, int dstHeight) {
  const Grabber::Rect source = grabber.sourceRect();
  const Grabber::Rect area = grabber.areaRect();
  if (area == source || source.width <= 0 || source.height <= 0) return Grabber::Rect{0, 0, dstWidth, dstHeight};
  auto scaled = [](int v, int to, int from) { return static_cast<int>(static_cast<std::int64_t>(v) * to / from); };
  const int left = scaled(area.x - source.x, dstWidth, source.width);
  const int top = scaled(area.y - source.y, dstHeight, source.height);
  const int right = scaled(area.x + area.width - source.x, dstWidth, source.width);
  const int bottom = scaled(area.y + area.height - source.y, dstHeight, source.height);
  return Grabber::Rect{left, top, right - left, bottom - top};
}

// Opaque black, for the part of a frame that no pixels of the screen reach.
void fillBlack(std::uint8_t* dst, std::size_t bytesPerRow, int width, int height) {
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * bytesPerRow);
    std::fill(row, row + width, 0xFF000000u);
  }
}

// Grabs once into `dst` (dstWidth x dstHeight), with the pointer when the
// session has a cursor overlay. False when there was nothing to grab. With
// the descriptor of dst's memory (fd >= 0), a grab at the frame's own size
// lands in dst directly. A scale of the whole grab is shared with the
// helper's thread when there is one.
bool grabInto(Grabber& grabber, CursorOverlay* cursor, std::uint8_t* dst, std::size_t bytesPerRow, int dstWidth,
              int dstHeight, bool* failedToScale, int fd = -1, ScaleHelper* helper = nullptr) {
  const bool whole = grabber.areaRect() == grabber.sourceRect();
  // A scaled frame of the whole source goes band by band through memory of
  // a part of the source's size.
  const Transfer::ScaledTarget scaled{dst, bytesPerRow, dstWidth, dstHeight, grabber.opaque()};
  if (whole && grabber.scalesInBands(scaled)) {
    if (!grabber.grabScaled(scaled, failedToScale)) return false;
    // The pointer is not the screen's: a later grab into this frame puts
    // the screen's rows back.
    if (cursor != nullptr) {
      const auto [first, end] = cursor->draw(dst, bytesPerRow, dstWidth, dstHeight);
      grabber.drewOver(dst, RowRange{first, end});
    }
    return true;
  }
  const Grabber::Target target{dst, dstWidth, dstHeight, bytesPerRow, fd};
  const auto view = grabber.grab(fd >= 0 && whole ? &target : nullptr);
  if (!view) return false;
  const Grabber::Rect place =
      whole ? Grabber::Rect{0, 0, dstWidth, dstHeight} : placementInFrame(grabber, dstWidth, dstHeight);
  if (!whole) fillBlack(dst, bytesPerRow, dstWidth, dstHeight);
  // A grab that landed in dst keeps the server's padding byte: setting it
  // would be one more pass over the whole frame (a sixth of the CPU at
  // 1440p), for a byte nobody reads. A scale sets it on its way.
  std::uint8_t* into = dst + static_cast<std::size_t>(place.y) * bytesPerRow + static_cast<std::size_t>(place.x) * 4;
  if (view->data != dst && place.width > 0 && place.height > 0 &&
      !scaleIntoOpaque(*view, into, bytesPerRow, place.width, place.height, grabber.opaque(), false, helper)) {
    *failedToScale = true;
    return false;
  }
  if (cursor != nullptr) cursor->draw(dst, bytesPerRow, dstWidth, dstHeight);
  return true;
}

// The pointer is placed over the whole source, which is what a frame shows.
bool updateCursor(const Grabber& g, CursorOverlay* cursor) {
  if (cursor == nullptr) return false;
  const Grabber::Rect source = g.sourceRect();
  return cursor->update(g.areaWindow(), source.x, source.y, source.width, source.height);
}

CursorOverlay* cursorOf(XSession& session) { return session.cursor ? &*session.cursor : nullptr; }

// A stream's source: its own X connection, the grabber and the cursor.
class X11Source final : public CaptureSource {
 public:
  X11Source(ServerAddress server, std::shared_ptr<const X11ContentFilter> filter, bool showsCursor)
      : server_(std::move(server)), filter_(std::move(filter)), showsCursor_(showsCursor) {}

  std::optional<Error> start(StreamCore& core) override {
    auto session = openSession(server_, *filter_, showsCursor_, GrabberOptions{});
    if (!session) return session.error();
    session_.emplace(std::move(*session));
    // The thread waits for the server's copy of the whole screen and then
    // scales it; a second core halves the scale, which for a 4K screen is a
    // large part of a 60 Hz frame time.
    scaleHelper_.emplace();
    // A server that stopped answering must not hold a stop up: after the
    // grace the stop cuts this connection.
    core.setStopCut(xcb_get_file_descriptor(session_->connection.get()));
    return std::nullopt;
  }

  std::optional<Error> service() override {
    xcb_connection_t* c = session_->connection.get();
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      const Reply<xcb_generic_event_t> event(raw);
      if (!session_->grabber->handleEvent(*event) && session_->cursor) session_->cursor->handleEvent(*event);
    }
    if (xcb_connection_has_error(c) != 0) return connectionLostError();
    return session_->grabber->failure();
  }

  // A complete frame when something changed (Damage), the pointer moved
  // there while shown, or first; idle when nothing did; suspended when there
  // is nothing to see.
  FrameKind produce(const FrameTarget& frame) override {
    Grabber& grabber = *session_->grabber;
    if (!grabber.available()) return FrameKind::suspended;
    const bool cursorChanged = updateCursor(grabber, cursorOf(*session_));
    if (!firstFrame_ && !grabber.changed() && !cursorChanged) return FrameKind::idle;
    bool scaleFailed = false;
    if (grabInto(grabber, cursorOf(*session_), frame.data, frame.bytesPerRow, frame.width, frame.height, &scaleFailed,
                 frame.fd, scaleHelper_ ? &*scaleHelper_ : nullptr)) {
      firstFrame_ = false;
      return FrameKind::complete;
    }
    if (grabber.failure() || scaleFailed) return FrameKind::skip;
    return FrameKind::suspended;
  }

  // Damage seen since the last grab (always true without Damage, which then
  // never lets a frame time be quiet).
  bool hasChange() const override { return session_ && session_->grabber->available() && session_->grabber->changed(); }

  std::optional<Error> wait(Clock::time_point deadline, int wakeFd, bool* woken) override {
    pollfd fds[2] = {{xcb_get_file_descriptor(session_->connection.get()), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const auto left = std::max(std::chrono::nanoseconds::zero(),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()));
    const timespec timeout{static_cast<std::time_t>(left.count() / 1'000'000'000),
                           static_cast<long>(left.count() % 1'000'000'000)};
    if (::ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) {
      return Error{"the capture thread cannot wait for the X server"};
    }
    *woken = fds[1].revents != 0;
    return std::nullopt;
  }

  void finish() override {
    scaleHelper_.reset();  // joins its thread
    session_.reset();
  }

 private:
  const ServerAddress server_;
  const std::shared_ptr<const X11ContentFilter> filter_;
  const bool showsCursor_;
  std::optional<XSession> session_;
  std::optional<ScaleHelper> scaleHelper_;
  bool firstFrame_ = true;
};

}  // namespace

std::shared_ptr<Stream> makeX11Stream(ServerAddress server, std::shared_ptr<const X11ContentFilter> filter,
                                      const StreamConfiguration::Settings& settings,
                                      std::shared_ptr<StreamDelegate> delegate,
                                      std::shared_ptr<const capture_core::AudioSource> audio) {
  auto source = std::make_unique<X11Source>(std::move(server), std::move(filter), settings.showsCursor);
  return capture_core::makeThreadedStream("vesk.x11.grab", settings, std::move(delegate), std::move(source),
                                          std::move(audio));
}

namespace {

// A still image through an open grabber (and the cursor overlay, when the
// pointer is shown).
Result<std::shared_ptr<const Image>> grabStill(Grabber& grabber, CursorOverlay* cursor, const X11ContentFilter& filter,
                                               const StreamConfiguration::Settings& settings) {
  const auto width = static_cast<int>(settings.width);
  const auto height = static_cast<int>(settings.height);
  auto image = std::make_shared<StillImage>(width, height);
  updateCursor(grabber, cursor);
  bool scaleFailed = false;
  if (!grabInto(grabber, cursor, image->data(), static_cast<std::size_t>(width) * 4, width, height, &scaleFailed)) {
    if (auto error = grabber.failure()) return base::unexpected(*error);
    if (scaleFailed) return base::unexpected(Error{"cannot scale the image"});
    if (filter.kind == X11ContentFilter::Kind::window) {
      return base::unexpected(Error{"window " + std::to_string(filter.window.windowID) + " is not on screen"});
    }
    return base::unexpected(Error{"the display has nothing to capture"});
  }
  return std::shared_ptr<const Image>(std::move(image));
}

// One read: no shared memory to set up, no change tracking, no events.
constexpr GrabberOptions kStillOptions{false, false, false};

}  // namespace

Result<std::shared_ptr<const Image>> captureStillImage(const ServerAddress& server, const X11ContentFilter& filter,
                                                       const StreamConfiguration::Settings& settings) {
  if (auto bad = checkOutputSize(settings)) return base::unexpected(*bad);
  auto session = openSession(server, filter, settings.showsCursor, kStillOptions);
  if (!session) return base::unexpected(session.error());
  return grabStill(*session->grabber, cursorOf(*session), filter, settings);
}

Result<std::shared_ptr<const Image>> captureStillImage(const Connection& connection, const X11ContentFilter& filter,
                                                       const StreamConfiguration::Settings& settings) {
  if (auto bad = checkOutputSize(settings)) return base::unexpected(*bad);
  auto grabber = Grabber::open(connection, filter, kStillOptions);
  if (!grabber) return base::unexpected(grabber.error());
  return grabStill(**grabber, nullptr, filter, settings);
}

}  // namespace vesk::platform::x11
