#pragma once

// Move-only owners of the X resources the capture engine creates, and the
// small helpers it checks requests with. Every owner releases its resource on
// destruction; the release requests are fire-and-forget (their errors are
// discarded, not left to arrive as stray events), because a resource may
// already be gone with its window or with the server. Only a shared memory
// segment waits for the server, so that it is gone when its owner is.

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/capture_service.h"
#include "platform/x11/xcb_reply.h"

namespace vesk::platform::x11 {

// X protocol error codes the engine tells apart.
inline constexpr std::uint8_t kBadWindow = 3;
inline constexpr std::uint8_t kBadPixmap = 4;
inline constexpr std::uint8_t kBadMatch = 8;
inline constexpr std::uint8_t kBadDrawable = 9;

// The outcome of a request: nothing, an X error (its code), or a broken
// connection (code 0).
struct RequestFailure {
  std::uint8_t code = 0;
  bool connectionLost() const { return code == 0; }
};

// Waits for the void request's outcome. Only call where a round trip is
// acceptable (set-up), or after a later reply has already arrived.
inline std::optional<RequestFailure> checkRequest(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  ErrorReply error(xcb_request_check(c, cookie));
  if (error) return RequestFailure{error->error_code};
  if (xcb_connection_has_error(c) != 0) return RequestFailure{0};
  return std::nullopt;
}

// Waits for a reply; on failure fills `failure` (X error code, or 0 when the
// connection broke) and returns null.
template <class T, class Cookie, class ReplyFn>
Reply<T> waitReply(xcb_connection_t* c, Cookie cookie, ReplyFn replyFn, RequestFailure* failure) {
  xcb_generic_error_t* raw = nullptr;
  Reply<T> reply(replyFn(c, cookie, &raw));
  ErrorReply error(raw);
  if (!reply && failure != nullptr) *failure = RequestFailure{error ? error->error_code : std::uint8_t{0}};
  return reply;
}

inline Error connectionLostError() { return Error{"X server connection lost"}; }

// Owns an X resource id released by one request. Move-only.
template <xcb_void_cookie_t (*Release)(xcb_connection_t*, std::uint32_t)>
class XResource {
 public:
  XResource() = default;
  XResource(xcb_connection_t* c, std::uint32_t id) : c_(c), id_(id) {}
  XResource(XResource&& o) noexcept : c_(std::exchange(o.c_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  XResource& operator=(XResource&& o) noexcept {
    if (this != &o) {
      reset();
      c_ = std::exchange(o.c_, nullptr);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  XResource(const XResource&) = delete;
  XResource& operator=(const XResource&) = delete;
  ~XResource() { reset(); }

  std::uint32_t get() const { return id_; }
  explicit operator bool() const { return id_ != 0; }

  // Releases the resource now (no-op when empty).
  void reset() {
    if (c_ != nullptr && id_ != 0) xcb_discard_reply(c_, Release(c_, id_).sequence);
    c_ = nullptr;
    id_ = 0;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  std::uint32_t id_ = 0;
};

namespace release {
inline xcb_void_cookie_t pixmap(xcb_connection_t* c, std::uint32_t id) { return xcb_free_pixmap_checked(c, id); }
inline xcb_void_cookie_t damage(xcb_connection_t* c, std::uint32_t id) { return xcb_damage_destroy_checked(c, id); }
inline xcb_void_cookie_t unredirect(xcb_connection_t* c, std::uint32_t window) {
  return xcb_composite_unredirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
}
inline xcb_void_cookie_t shmSegment(xcb_connection_t* c, std::uint32_t id) { return xcb_shm_detach_checked(c, id); }
}  // namespace release

using PixmapOwner = XResource<&release::pixmap>;
using DamageOwner = XResource<&release::damage>;
// A window's automatic Composite redirection by this client.
using RedirectOwner = XResource<&release::unredirect>;
// The server's attachment of memory that this process owns and keeps mapped
// (a frame): detaching does not wait, since the memory stays valid here.
using ShmAttachmentOwner = XResource<&release::shmSegment>;

// One MIT-SHM segment attached to this process and to the X server. Marked for
// removal as soon as both sides are attached, so that nothing is left behind
// if either dies. Move-only.
class ShmSegment {
 public:
  // A segment of at least `bytes` bytes attached on both sides, or the reason
  // it could not be made (the caller falls back to plain GetImage).
  static Result<ShmSegment> create(xcb_connection_t* c, std::size_t bytes);

  ShmSegment() = default;
  ShmSegment(ShmSegment&& o) noexcept;
  ShmSegment& operator=(ShmSegment&& o) noexcept;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment();

  xcb_shm_seg_t id() const { return seg_; }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(addr_); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return addr_ != nullptr; }

 private:
  void reset();
  xcb_connection_t* c_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vesk::platform::x11
