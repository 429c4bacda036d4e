/*
 * Takes one copy of an output, or of a region of it, into shared memory through wlr-screencopy.
 * request() queues the capture and returns; the rest happens in listener callbacks while the
 * connection is dispatched. The compositor first offers buffer layouts, startCopy() then supplies
 * a fitting buffer, and a ready or failed event settles the frame. The state runs from negotiating
 * through copying to ready, or to failed, and the callbacks check it so that late or repeated
 * events do no harm to a frame that has moved on.
 */
#include "platform/wayland/screencopy_frame.h"

#include <utility>

#include "base/monotonic_clock.h"

namespace vesk::platform::wayland {

// The entries are matched by position, so they must stay in the order in which the protocol
// declares its events.
const zwlr_screencopy_frame_v1_listener ScreencopyFrame::kListener = {
    &ScreencopyFrame::onBuffer,     &ScreencopyFrame::onFlags,  &ScreencopyFrame::onReady,
    &ScreencopyFrame::onFailed,     &ScreencopyFrame::onDamage, &ScreencopyFrame::onLinuxDmabuf,
    &ScreencopyFrame::onBufferDone,
};

std::unique_ptr<ScreencopyFrame> ScreencopyFrame::request(Connection& connection, Output& output, bool overlayCursor,
                                                          const std::optional<Box>& region, bool withDamage,
                                                          ShmBuffer& buffer) {
  std::unique_ptr<ScreencopyFrame> f(new ScreencopyFrame(connection, buffer, withDamage));
  zwlr_screencopy_manager_v1* manager = connection.screencopy();
  if (manager == nullptr || !output.output) {
    // The caller gets a frame that has already failed, not null, so this case is handled like a
    // copy that fails later.
    f->fail(Error{"the Wayland compositor offers no screen copies"});
    return f;
  }
  const int cursor = overlayCursor ? 1 : 0;
  if (region) {
    f->frame_.reset(zwlr_screencopy_manager_v1_capture_output_region(manager, cursor, output.output.get(), region->x,
                                                                     region->y, region->width, region->height));
  } else {
    f->frame_.reset(zwlr_screencopy_manager_v1_capture_output(manager, cursor, output.output.get()));
  }
  // The listener holds the frame's raw address, so the object must stay where it is on the heap.
  // It is attached before any dispatch, and no event is missed.
  zwlr_screencopy_frame_v1_add_listener(f->frame_.get(), &kListener, f.get());
  return f;
}

ScreencopyFrame::~ScreencopyFrame() = default;

CopiedImage ScreencopyFrame::image() const {
  // Until the copy is ready the buffer may be missing or half written, so an empty image is given.
  if (state_ != State::ready) return {};
  return CopiedImage{PixelView{buffer_.data(), width_, height_, static_cast<std::size_t>(stride_)}, yInvert_,
                     format_ == WL_SHM_FORMAT_XRGB8888};
}

void ScreencopyFrame::fail(Error error) {
  // The first error is kept; a later one would hide the cause.
  if (state_ == State::failed) return;
  state_ = State::failed;
  error_ = std::move(error);
}

void ScreencopyFrame::startCopy() {
  // Only the first call acts, so a repeated buffer or buffer-done event cannot send a second copy
  // request for the frame.
  if (state_ != State::negotiating) return;
  if (!offered_) {
    fail(Error{"the Wayland compositor offers no 32-bit shared-memory format for screen copies"});
    return;
  }
  // A buffer that already has this size, stride and format is used again, which spares an
  // allocation per frame. Otherwise the old one is dropped before the new one is made, and none is
  // left if that fails.
  if (!buffer_.matches(width_, height_, stride_, format_)) {
    buffer_ = ShmBuffer();
    auto made = ShmBuffer::create(connection_.shm(), width_, height_, stride_, format_);
    if (!made) {
      fail(made.error());
      return;
    }
    buffer_ = std::move(*made);
  }
  // From version 2 the compositor can hold the copy back until the output has changed. Older ones
  // lack the request, so the copy is taken at once.
  if (withDamage_ && connection_.screencopyVersion() >= 2) {
    zwlr_screencopy_frame_v1_copy_with_damage(frame_.get(), buffer_.buffer());
  } else {
    zwlr_screencopy_frame_v1_copy(frame_.get(), buffer_.buffer());
  }
  state_ = State::copying;
}

void ScreencopyFrame::onBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                               std::uint32_t height, std::uint32_t stride) {
  auto* f = static_cast<ScreencopyFrame*>(data);
  // Little-endian XRGB/ARGB8888 is B, G, R, X/A in memory: BGRA as it is.
  const bool usable = format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888;
  // The first usable layout wins; later offers must not change the size or format behind the
  // buffer.
  if (usable && !f->offered_) {
    f->offered_ = true;
    f->format_ = format;
    f->width_ = static_cast<std::int32_t>(width);
    f->height_ = static_cast<std::int32_t>(height);
    f->stride_ = static_cast<std::int32_t>(stride);
  }
  // Before version 3 nothing follows the one buffer event.
  if (f->connection_.screencopyVersion() < 3) f->startCopy();
}

void ScreencopyFrame::onFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  // Kept until image() hands it on: with this flag the rows are stored bottom to top.
  static_cast<ScreencopyFrame*>(data)->yInvert_ = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}

void ScreencopyFrame::onReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t secHi, std::uint32_t secLo,
                              std::uint32_t nsec) {
  auto* f = static_cast<ScreencopyFrame*>(data);
  // A frame that has failed meanwhile stays failed.
  if (f->state_ != State::copying) return;
  f->state_ = State::ready;
  // The compositor's time of the copy is on its presentation clock, which
  // wlroots keeps on the monotonic one; a time that cannot be that (in the
  // future, or older than a second) is not used.
  const std::int64_t now = base::monotonicMicros();
  const std::uint64_t seconds = (std::uint64_t{secHi} << 32) | secLo;
  f->capturedAt_ = now;
  // The limit on seconds keeps the product within 64 bits: 2^40 times 1,000,000 is about 1.1e18,
  // below the 9.2e18 an int64 holds. As an example, secHi 0, secLo 5 and nsec 250,000,000 give
  // 5,250,000 microseconds.
  if (seconds < std::uint64_t{1} << 40 && nsec < 1'000'000'000u) {
    const auto stamped = static_cast<std::int64_t>(seconds) * 1'000'000 + static_cast<std::int64_t>(nsec / 1000);
    f->capturedAt_ = base::plausibleCaptureTime(stamped, now).value_or(now);
  }
}

void ScreencopyFrame::onFailed(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<ScreencopyFrame*>(data)->fail(Error{"the Wayland compositor could not copy the screen"});
}

// The changed area is not used, but the listener still needs an entry for the event.
void ScreencopyFrame::onDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
                               std::uint32_t) {}

// Ignored because copies go into shared memory here.
void ScreencopyFrame::onLinuxDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}

// From version 3 this event closes the list of offers, so the copy starts here and not in
// onBuffer(). If none was usable, startCopy() fails the frame.
void ScreencopyFrame::onBufferDone(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<ScreencopyFrame*>(data)->startCopy();
}

}  // namespace vesk::platform::wayland
