#pragma once

// One wlr-screencopy frame: the request for a copy of an output (or of a box
// of it) into a wl_shm buffer, and what the compositor answers. The buffer is
// the caller's, kept between frames and made anew only when the compositor
// asks for another size or format, so a steady stream allocates nothing.
//
// withDamage asks the compositor to copy only once something on the output
// has changed since this client's last copy: while the screen is static the
// frame simply stays pending and costs nothing.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/capture_service.h"
#include "platform/media_codecs.h"
#include "platform/wayland/copied_image.h"
#include "platform/wayland_client/wayland_connection.h"
#include "platform/wayland_client/wayland_handles.h"

namespace vesk::platform::wayland {

using wayland_client::Connection;
using wayland_client::destroyScreencopyFrame;
using wayland_client::Output;
using wayland_client::Proxy;
using wayland_client::ShmBuffer;

class ScreencopyFrame {
 public:
  enum class State { negotiating, copying, ready, failed };

  // Asks for a copy of `output` (or of `region` of it) with the cursor drawn
  // in when overlayCursor. `buffer` must outlive the frame; it is replaced
  // when it does not fit. Requests are only queued: the connection's dispatch
  // sends them and runs the frame's events.
  static std::unique_ptr<ScreencopyFrame> request(Connection& connection, Output& output, bool overlayCursor,
                                                  const std::optional<Box>& region, bool withDamage, ShmBuffer& buffer);

  ScreencopyFrame(const ScreencopyFrame&) = delete;
  ScreencopyFrame& operator=(const ScreencopyFrame&) = delete;
  ~ScreencopyFrame();  // destroys the frame object: a pending copy is abandoned

  State state() const { return state_; }
  bool withDamage() const { return withDamage_; }
  // Why the frame failed (state failed).
  const std::optional<Error>& error() const { return error_; }

  // Once ready: the copied pixels, with the compositor's word on the order of
  // their rows and on their fourth byte (empty before).
  CopiedImage image() const;
  // Once ready: when the compositor took the copy, in monotonic microseconds
  // (its own timestamp when that is on the monotonic clock and plausible,
  // else when the copy was reported ready).
  std::int64_t capturedAt() const { return capturedAt_; }

 private:
  ScreencopyFrame(Connection& connection, ShmBuffer& buffer, bool withDamage)
      : connection_(connection), buffer_(buffer), withDamage_(withDamage) {}
  void startCopy();
  void fail(Error error);

  static void onBuffer(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t format, std::uint32_t width,
                       std::uint32_t height, std::uint32_t stride);
  static void onFlags(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t flags);
  static void onReady(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t secHi, std::uint32_t secLo,
                      std::uint32_t nsec);
  static void onFailed(void* data, zwlr_screencopy_frame_v1* frame);
  static void onDamage(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t x, std::uint32_t y,
                       std::uint32_t width, std::uint32_t height);
  static void onLinuxDmabuf(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t format, std::uint32_t width,
                            std::uint32_t height);
  static void onBufferDone(void* data, zwlr_screencopy_frame_v1* frame);
  static const zwlr_screencopy_frame_v1_listener kListener;

  Connection& connection_;
  ShmBuffer& buffer_;
  const bool withDamage_;
  Proxy<zwlr_screencopy_frame_v1, &destroyScreencopyFrame> frame_;
  State state_ = State::negotiating;
  std::optional<Error> error_;
  bool offered_ = false;  // a usable shm format was offered
  std::uint32_t format_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t stride_ = 0;
  bool yInvert_ = false;
  std::int64_t capturedAt_ = 0;
};

}  // namespace vesk::platform::wayland
