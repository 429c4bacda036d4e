#include "platform/x11/window_source.h"

#include <xcb/composite.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace vesk::platform::x11 {

Result<std::unique_ptr<Grabber>> WindowSource::open(const Connection& connection, const X11Window& window,
                                                    const GrabberOptions& options) {
  const xcb_window_t id = window.client != XCB_NONE ? window.client : window.windowID;
  std::unique_ptr<WindowSource> g(new WindowSource(connection.get(), id, options));
  if (auto error = g->start(connection, window)) return base::unexpected(*error);
  if (g->failure()) return base::unexpected(*g->failure());
  // A window's whole contents count, so one event per grab is enough.
  if (auto damage = g->startTransfer(options, id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)) {
    if (damage->connectionLost()) return base::unexpected(connectionLostError());
    return base::unexpected(Error{g->closedText()});
  }
  return std::unique_ptr<Grabber>(std::move(g));
}

std::string WindowSource::closedText() const { return "window " + std::to_string(window_) + " was closed"; }

std::optional<Error> WindowSource::start(const Connection& connection, const X11Window& window) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_composite_id);
  if (ext == nullptr || ext->present == 0) {
    return Error{"window capture needs the X Composite extension, which the server does not offer"};
  }
  // Everything in one round trip; the server takes a client's requests in
  // order. Watch first, then read the state, so that no change falls in
  // between. The redirection and the pixmap are owned from the start: should
  // the window turn out unfit, dropping the grabber undoes both (releasing
  // what the server refused costs an error that is discarded).
  const auto versionCookie = xcb_composite_query_version(c_, 0, 4);
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  std::optional<xcb_void_cookie_t> watchCookie;
  if (watch_) watchCookie = xcb_change_window_attributes_checked(c_, window_, XCB_CW_EVENT_MASK, &mask);
  const auto attributesCookie = xcb_get_window_attributes(c_, window_);
  const auto geometryCookie = xcb_get_geometry(c_, window_);
  const auto redirectCookie = xcb_composite_redirect_window_checked(c_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  redirect_ = RedirectOwner(c_, window_);
  const xcb_pixmap_t pixmap = xcb_generate_id(c_);
  const auto nameCookie = xcb_composite_name_window_pixmap_checked(c_, window_, pixmap);
  pixmap_ = PixmapOwner(c_, pixmap);
  pixmapStale_ = true;
  // A client window's border is 0 but for rare ones; the pixmap holds it.
  requestEarlyImage(pixmap, 0, 0, rectGetWidth(window.frame), rectGetHeight(window.frame));
  std::vector<unsigned int> unread{attributesCookie.sequence, geometryCookie.sequence, redirectCookie.sequence,
                                   nameCookie.sequence};
  auto discardUnread = [&](std::size_t from) {
    for (std::size_t i = from; i < unread.size(); ++i) xcb_discard_reply(c_, unread[i]);
  };
  const auto version =
      waitReply<xcb_composite_query_version_reply_t>(c_, versionCookie, xcb_composite_query_version_reply, nullptr);
  if (!version || (version->major_version == 0 && version->minor_version < 2)) {
    if (watchCookie) xcb_discard_reply(c_, watchCookie->sequence);
    discardUnread(0);
    return Error{"window capture needs Composite 0.2 or later"};
  }
  if (watchCookie) {
    if (auto f = checkRequest(c_, *watchCookie)) {
      discardUnread(0);
      if (f->connectionLost()) return connectionLostError();
      return Error{closedText()};
    }
  }
  RequestFailure f;
  const auto attributes =
      waitReply<xcb_get_window_attributes_reply_t>(c_, attributesCookie, xcb_get_window_attributes_reply, &f);
  const auto geometry = waitReply<xcb_get_geometry_reply_t>(c_, geometryCookie, xcb_get_geometry_reply, &f);
  if (!attributes || !geometry) {
    discardUnread(2);
    if (f.connectionLost()) return connectionLostError();
    return Error{closedText()};
  }
  auto format =
      pixelFormatOf(xcb_get_setup(c_), connection.screen(), attributes->visual, "window " + std::to_string(window_));
  if (!format) {
    discardUnread(2);
    return format.error();
  }
  transfer_.setFormat(*format);
  depth_ = geometry->depth;
  width_ = geometry->width;
  height_ = geometry->height;
  border_ = geometry->border_width;
  mapped_ = attributes->map_state == XCB_MAP_STATE_VIEWABLE;

  if (auto rf = checkRequest(c_, redirectCookie)) {
    discardUnread(3);
    if (rf->connectionLost()) return connectionLostError();
    if (rf->code == kBadWindow) return Error{closedText()};
    return Error{"cannot redirect window " + std::to_string(window_) + " (X error " + std::to_string(rf->code) + ")"};
  }
  // A window not on screen has no pixmap to name; the first grab after it
  // is mapped names one.
  if (auto nf = checkRequest(c_, nameCookie)) {
    if (nf->connectionLost()) return connectionLostError();
    pixmap_.reset();
  } else {
    pixmapStale_ = false;
  }
  return std::nullopt;
}

void WindowSource::refreshGeometry() {
  pixmapStale_ = true;
  changed_ = true;
  RequestFailure f;
  const auto attributes = waitReply<xcb_get_window_attributes_reply_t>(c_, xcb_get_window_attributes(c_, window_),
                                                                       xcb_get_window_attributes_reply, &f);
  const auto geometry =
      waitReply<xcb_get_geometry_reply_t>(c_, xcb_get_geometry(c_, window_), xcb_get_geometry_reply, &f);
  if (!attributes || !geometry) {
    fail(f.connectionLost() ? connectionLostError() : Error{closedText()});
    return;
  }
  mapped_ = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  width_ = geometry->width;
  height_ = geometry->height;
  border_ = geometry->border_width;
}

bool WindowSource::namePixmap() {
  pixmap_.reset();
  const xcb_pixmap_t id = xcb_generate_id(c_);
  if (auto f = checkRequest(c_, xcb_composite_name_window_pixmap_checked(c_, window_, id))) {
    if (f->connectionLost()) {
      fail(connectionLostError());
    } else {
      // Not viewable (unmapped, or an ancestor is) or already destroyed: the
      // events on their way say which; look now in case they never come.
      refreshGeometry();
    }
    return false;
  }
  pixmap_ = PixmapOwner(c_, id);
  pixmapStale_ = false;
  return true;
}

void WindowSource::refused(const RequestFailure& f) {
  if (f.connectionLost()) {
    fail(connectionLostError());
  } else if (f.code == kBadMatch || f.code == kBadDrawable || f.code == kBadPixmap || f.code == kBadWindow) {
    // A mismatch is a window that shrank or went away from the screen before
    // its event arrived; a bad drawable is a pixmap or window that is gone.
    refreshGeometry();
  } else {
    fail(Error{"the X server refused to hand out the image (X error " + std::to_string(f.code) + ")"});
  }
}

bool WindowSource::handleEvent(const xcb_generic_event_t& event) {
  if (ourDamage(event) != nullptr) {
    changed_ = true;
    return true;
  }
  switch (event.response_type & 0x7f) {
    case XCB_CONFIGURE_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
      if (e.window != window_) return false;
      if (e.width != width_ || e.height != height_ || e.border_width != border_) {
        width_ = e.width;
        height_ = e.height;
        border_ = e.border_width;
        pixmapStale_ = true;  // Composite gives a resized window a new pixmap
        changed_ = true;
      }
      return true;
    }
    case XCB_MAP_NOTIFY:
      if (reinterpret_cast<const xcb_map_notify_event_t&>(event).window != window_) return false;
      mapped_ = true;
      pixmapStale_ = true;
      changed_ = true;
      return true;
    case XCB_UNMAP_NOTIFY:
      if (reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window != window_) return false;
      mapped_ = false;
      pixmap_.reset();
      pixmapStale_ = true;
      changed_ = true;
      return true;
    case XCB_DESTROY_NOTIFY:
      if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window != window_) return false;
      fail(Error{closedText()});
      return true;
    default:
      return false;
  }
}

bool WindowSource::available() const { return !failure() && width_ > 0 && height_ > 0 && mapped_; }

std::optional<PixelView> WindowSource::grab(const Target* target) {
  if (!available()) return std::nullopt;
  if (pixmapStale_ && !namePixmap()) return std::nullopt;
  if (!available()) return std::nullopt;
  return grabArea(GrabArea{pixmap_.get(), border_, border_, width_, height_}, target);
}

}  // namespace vesk::platform::x11
