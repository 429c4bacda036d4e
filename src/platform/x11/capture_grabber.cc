#include "platform/x11/capture_grabber.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk::platform::x11 {

namespace {

const char* visualClassName(std::uint8_t c) {
  switch (c) {
    case XCB_VISUAL_CLASS_STATIC_GRAY:
      return "StaticGray";
    case XCB_VISUAL_CLASS_GRAY_SCALE:
      return "GrayScale";
    case XCB_VISUAL_CLASS_STATIC_COLOR:
      return "StaticColor";
    case XCB_VISUAL_CLASS_PSEUDO_COLOR:
      return "PseudoColor";
    case XCB_VISUAL_CLASS_TRUE_COLOR:
      return "TrueColor";
    case XCB_VISUAL_CLASS_DIRECT_COLOR:
      return "DirectColor";
    default:
      return "unknown";
  }
}

int bitsPerPixel(const xcb_setup_t* setup, int depth) {
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  }
  return 0;
}

bool intersects(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

}  // namespace

std::size_t PixelFormat::bytesPerRow(int width) const {
  const std::size_t pad = static_cast<std::size_t>(std::max(8, scanlinePad));
  const std::size_t bits = static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel);
  return (bits + pad - 1) / pad * pad / 8;
}

Result<PixelFormat> pixelFormatOf(const xcb_setup_t* setup, const xcb_screen_t* screen, xcb_visualid_t visual,
                                  const std::string& what) {
  const xcb_visualtype_t* type = nullptr;
  int depth = 0;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && type == nullptr; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == visual) {
        type = v.data;
        depth = d.data->depth;
        break;
      }
    }
  }
  if (type == nullptr) return base::unexpected(Error{what + " has a visual that its screen does not list"});
  PixelFormat format;
  format.bitsPerPixel = bitsPerPixel(setup, depth);
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) format.scanlinePad = it.data->scanline_pad;
  }
  const int bpp = format.bitsPerPixel;
  const bool lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const bool trueColor = type->_class == XCB_VISUAL_CLASS_TRUE_COLOR && lsbFirst;
  auto masks = [type](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return type->red_mask == r && type->green_mask == g && type->blue_mask == b;
  };
  if (trueColor && (depth == 24 || depth == 32) && bpp == 32 && masks(0xff0000, 0xff00, 0xff)) return format;
  if (trueColor && depth == 16 && bpp == 16 && masks(0xf800, 0x7e0, 0x1f)) {
    format.converted = linux_capture::SourceLayout::rgb565;
    return format;
  }
  if (trueColor && depth == 30 && bpp == 32 && masks(0x3ff00000, 0xffc00, 0x3ff)) {
    format.converted = linux_capture::SourceLayout::xrgb2101010;
    return format;
  }
  return base::unexpected(Error{what + " uses a pixel format that cannot be captured (depth " + std::to_string(depth) +
                                ", " + std::to_string(bpp) + " bits per pixel, " + visualClassName(type->_class) +
                                ", " + (lsbFirst ? "little" : "big") +
                                "-endian); only little-endian TrueColor of depth 16 (5:6:5), 24, 30 (10:10:10) "
                                "or 32 is supported"});
}

Result<std::unique_ptr<Grabber>> Grabber::open(const Connection& connection, const X11ContentFilter& filter,
                                               const GrabberOptions& options) {
  xcb_connection_t* c = connection.get();
  std::unique_ptr<Grabber> g(new Grabber(c));
  g->root_ = connection.screen()->root;
  g->kind_ = filter.kind;
  g->watch_ = options.watchSource;
  const auto opened = filter.kind == X11ContentFilter::Kind::window ? g->openWindow(connection, filter.window)
                                                                    : g->openDisplay(connection, filter.display);
  if (opened) return base::unexpected(*opened);
  if (g->failure_) return base::unexpected(*g->failure_);

  if (options.useShm) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (ext != nullptr && ext->present != 0) {
      const auto version =
          waitReply<xcb_shm_query_version_reply_t>(c, xcb_shm_query_version(c), xcb_shm_query_version_reply, nullptr);
      g->useShm_ = version != nullptr;
      g->shmTakesFds_ = version != nullptr &&
                        (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
    }
  }

  if (options.trackChanges) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (ext != nullptr && ext->present != 0) {
      // Damage, like XFixes, needs the client's version before anything else.
      const auto version = waitReply<xcb_damage_query_version_reply_t>(c, xcb_damage_query_version(c, 1, 1),
                                                                       xcb_damage_query_version_reply, nullptr);
      if (version) {
        const bool window = filter.kind == X11ContentFilter::Kind::window;
        const xcb_drawable_t drawable = window ? g->window_ : g->root_;
        // A window's whole contents count, so one event per grab is enough; on
        // the root only the monitor's part counts, so the areas are needed.
        const auto level = window ? XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY : XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES;
        const xcb_damage_damage_t id = xcb_generate_id(c);
        const auto failure = checkRequest(c, xcb_damage_create_checked(c, id, drawable, level));
        if (!failure) {
          g->damage_ = DamageOwner(c, id);
          g->damageFirstEvent_ = ext->first_event;
        } else if (failure->connectionLost()) {
          return base::unexpected(connectionLostError());
        } else if (window) {
          return base::unexpected(Error{g->windowClosedText()});
        }
      }
    }
  }
  return g;
}

Grabber::~Grabber() {
  // A reply nobody waits for would stay queued on the connection for good.
  if (early_) xcb_discard_reply(c_, early_->cookie.sequence);
}

void Grabber::requestEarlyImage(xcb_drawable_t drawable, int x, int y, double width, double height) {
  if (watch_ || !(width >= 1 && height >= 1 && width <= 65535 && height <= 65535)) return;
  if (x < -32768 || x > 32767 || y < -32768 || y > 32767) return;
  const auto w = static_cast<std::uint16_t>(width);
  const auto h = static_cast<std::uint16_t>(height);
  early_ = EarlyImage{xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                                    static_cast<std::int16_t>(y), w, h, ~0u),
                      drawable,
                      x,
                      y,
                      w,
                      h};
}

std::string Grabber::windowClosedText() const { return "window " + std::to_string(window_) + " was closed"; }

void Grabber::fail(Error error) {
  if (!failure_) failure_ = std::move(error);
}

std::optional<Error> Grabber::openDisplay(const Connection& connection, const X11Display& display) {
  const xcb_screen_t* screen = connection.screen();
  depth_ = screen->root_depth;
  auto format = pixelFormatOf(xcb_get_setup(c_), screen, screen->root_visual, "the screen");
  if (!format) return format.error();
  format_ = *format;
  monitorName_ = display.name;
  x_ = display.x;
  y_ = display.y;
  width_ = static_cast<int>(display.width);
  height_ = static_cast<int>(display.height);

  // Root ConfigureNotify tells of a new screen size even without RandR.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  if (watch_) {
    if (auto f = checkRequest(c_, xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &mask))) {
      if (f->connectionLost()) return connectionLostError();
      return Error{"cannot watch the screen for changes (X error " + std::to_string(f->code) + ")"};
    }
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_randr_id);
  const bool randrPresent = ext != nullptr && ext->present != 0;
  // The version and the monitor's name in one round trip; the name is only
  // used with RandR 1.5. only_if_exists: a name the server never saw is no
  // monitor.
  std::optional<xcb_randr_query_version_cookie_t> versionCookie;
  if (randrPresent) versionCookie = xcb_randr_query_version(c_, 1, 5);
  std::optional<xcb_intern_atom_cookie_t> atomCookie;
  if (randrPresent && !monitorName_.empty()) {
    atomCookie = xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(monitorName_.size()), monitorName_.data());
  }
  // The monitors and the root's size go along too (for a server below RandR
  // 1.5 the monitors' request fails, and is discarded).
  std::optional<xcb_randr_get_monitors_cookie_t> monitorsCookie;
  if (atomCookie) monitorsCookie = xcb_randr_get_monitors(c_, root_, 1);
  const xcb_get_geometry_cookie_t rootCookie = xcb_get_geometry(c_, root_);
  requestEarlyImage(root_, x_, y_, width_, height_);
  if (versionCookie) {
    const auto version =
        waitReply<xcb_randr_query_version_reply_t>(c_, *versionCookie, xcb_randr_query_version_reply, nullptr);
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      if (!watch_) {
        hasRandr_ = true;
      } else {
        const auto events = XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE;
        if (!checkRequest(c_, xcb_randr_select_input_checked(c_, root_, events))) {
          hasRandr_ = true;
          randrFirstEvent_ = ext->first_event;
        }
      }
    }
  }
  if (atomCookie) {
    const auto atom = waitReply<xcb_intern_atom_reply_t>(c_, *atomCookie, xcb_intern_atom_reply, nullptr);
    if (atom && hasRandr_) monitorAtom_ = atom->atom;
  }
  followRoot_ = monitorAtom_ == XCB_NONE && x_ == 0 && y_ == 0 && width_ == screen->width_in_pixels &&
                height_ == screen->height_in_pixels;
  refreshDisplayRect(monitorsCookie ? &*monitorsCookie : nullptr, &rootCookie);
  if (failure_) return failure_;
  return std::nullopt;
}

void Grabber::refreshDisplayRect(const xcb_randr_get_monitors_cookie_t* sentMonitors,
                                 const xcb_get_geometry_cookie_t* sentRoot) {
  changed_ = true;
  // Both questions in one round trip, unless they were asked already.
  const bool byMonitor = hasRandr_ && monitorAtom_ != XCB_NONE;
  std::optional<xcb_randr_get_monitors_cookie_t> monitorsCookie;
  if (sentMonitors != nullptr && !byMonitor) xcb_discard_reply(c_, sentMonitors->sequence);
  if (byMonitor) monitorsCookie = sentMonitors != nullptr ? *sentMonitors : xcb_randr_get_monitors(c_, root_, 1);
  const xcb_get_geometry_cookie_t rootCookie = sentRoot != nullptr ? *sentRoot : xcb_get_geometry(c_, root_);
  if (monitorsCookie) {
    RequestFailure f;
    const auto monitors =
        waitReply<xcb_randr_get_monitors_reply_t>(c_, *monitorsCookie, xcb_randr_get_monitors_reply, &f);
    if (!monitors) {
      xcb_discard_reply(c_, rootCookie.sequence);
      noteRequestFailure(f);
      return;
    }
    bool found = false;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      if (it.data->name == monitorAtom_) {
        x_ = it.data->x;
        y_ = it.data->y;
        width_ = it.data->width;
        height_ = it.data->height;
        found = true;
        break;
      }
    }
    if (!found) {
      xcb_discard_reply(c_, rootCookie.sequence);
      fail(Error{"display " + monitorName_ + " is no longer available"});
      return;
    }
  }
  RequestFailure f;
  const auto root = waitReply<xcb_get_geometry_reply_t>(c_, rootCookie, xcb_get_geometry_reply, &f);
  if (!root) {
    noteRequestFailure(f);
    return;
  }
  if (followRoot_) {
    width_ = root->width;
    height_ = root->height;
  }
  monitor_ = Rect{x_, y_, width_, height_};
  // Keep to the screen: grabbing outside the root is an error.
  const int right = std::min(x_ + width_, static_cast<int>(root->width));
  const int bottom = std::min(y_ + height_, static_cast<int>(root->height));
  x_ = std::max(x_, 0);
  y_ = std::max(y_, 0);
  width_ = right - x_;
  height_ = bottom - y_;
  if (width_ <= 0 || height_ <= 0) {
    const std::string name = monitorName_.empty() ? std::string("the display") : "display " + monitorName_;
    fail(Error{name + " is no longer on the screen"});
  }
}

std::optional<Error> Grabber::openWindow(const Connection& connection, const X11Window& window) {
  window_ = window.client != XCB_NONE ? window.client : window.windowID;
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
      return Error{windowClosedText()};
    }
  }
  RequestFailure f;
  const auto attributes =
      waitReply<xcb_get_window_attributes_reply_t>(c_, attributesCookie, xcb_get_window_attributes_reply, &f);
  const auto geometry = waitReply<xcb_get_geometry_reply_t>(c_, geometryCookie, xcb_get_geometry_reply, &f);
  if (!attributes || !geometry) {
    discardUnread(2);
    if (f.connectionLost()) return connectionLostError();
    return Error{windowClosedText()};
  }
  auto format =
      pixelFormatOf(xcb_get_setup(c_), connection.screen(), attributes->visual, "window " + std::to_string(window_));
  if (!format) {
    discardUnread(2);
    return format.error();
  }
  format_ = *format;
  depth_ = geometry->depth;
  width_ = geometry->width;
  height_ = geometry->height;
  border_ = geometry->border_width;
  mapped_ = attributes->map_state == XCB_MAP_STATE_VIEWABLE;

  if (auto rf = checkRequest(c_, redirectCookie)) {
    discardUnread(3);
    if (rf->connectionLost()) return connectionLostError();
    if (rf->code == kBadWindow) return Error{windowClosedText()};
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

void Grabber::refreshWindowGeometry() {
  pixmapStale_ = true;
  changed_ = true;
  RequestFailure f;
  const auto attributes = waitReply<xcb_get_window_attributes_reply_t>(c_, xcb_get_window_attributes(c_, window_),
                                                                       xcb_get_window_attributes_reply, &f);
  const auto geometry =
      waitReply<xcb_get_geometry_reply_t>(c_, xcb_get_geometry(c_, window_), xcb_get_geometry_reply, &f);
  if (!attributes || !geometry) {
    if (f.connectionLost()) {
      fail(connectionLostError());
    } else {
      fail(Error{windowClosedText()});
    }
    return;
  }
  mapped_ = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  width_ = geometry->width;
  height_ = geometry->height;
  border_ = geometry->border_width;
}

bool Grabber::namePixmap() {
  pixmap_.reset();
  const xcb_pixmap_t id = xcb_generate_id(c_);
  if (auto f = checkRequest(c_, xcb_composite_name_window_pixmap_checked(c_, window_, id))) {
    if (f->connectionLost()) {
      fail(connectionLostError());
    } else {
      // Not viewable (unmapped, or an ancestor is) or already destroyed: the
      // events on their way say which; look now in case they never come.
      refreshWindowGeometry();
    }
    return false;
  }
  pixmap_ = PixmapOwner(c_, id);
  pixmapStale_ = false;
  return true;
}

bool Grabber::ensureSegment(std::size_t bytes) {
  if (segment_ && segment_.size() >= bytes) return true;
  segment_ = ShmSegment();
  auto created = ShmSegment::create(c_, bytes);
  if (!created) {
    if (xcb_connection_has_error(c_) != 0) {
      fail(connectionLostError());
    } else {
      useShm_ = false;  // e.g. a server on another host: plain GetImage from now on
    }
    return false;
  }
  segment_ = std::move(*created);
  return true;
}

xcb_shm_seg_t Grabber::attachmentFor(const Target& target) {
  for (const auto& a : attachments_) {
    if (a.data == target.data) return a.segment.get();
  }
  // xcb closes the descriptor it sends; the frame keeps its own.
  const int fd = ::fcntl(target.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    shmTakesFds_ = false;
    return 0;
  }
  const xcb_shm_seg_t id = xcb_generate_id(c_);
  if (auto f = checkRequest(c_, xcb_shm_attach_fd_checked(c_, id, fd, 0))) {
    if (f->connectionLost()) {
      fail(connectionLostError());
    } else {
      shmTakesFds_ = false;  // the grabber's own segment from now on
    }
    return 0;
  }
  attachments_.push_back(Attachment{target.data, ShmAttachmentOwner(c_, id)});
  return id;
}

void Grabber::noteRequestFailure(const RequestFailure& f) {
  if (f.connectionLost()) {
    fail(connectionLostError());
    return;
  }
  if (kind_ == X11ContentFilter::Kind::window) {
    // A mismatch is a window that shrank or went away from the screen before
    // its event arrived; a bad drawable is a pixmap or window that is gone.
    if (f.code == kBadMatch || f.code == kBadDrawable || f.code == kBadPixmap || f.code == kBadWindow) {
      refreshWindowGeometry();
      return;
    }
  } else if (f.code == kBadMatch) {
    refreshDisplayRect();  // the screen shrank before its event arrived
    return;
  }
  fail(Error{"the X server refused to hand out the image (X error " + std::to_string(f.code) + ")"});
}

bool Grabber::handleEvent(const xcb_generic_event_t& event) {
  const std::uint8_t type = event.response_type & 0x7f;
  if (damage_ && type == damageFirstEvent_ + XCB_DAMAGE_NOTIFY) {
    const auto& e = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
    if (e.damage != damage_.get()) return false;
    if (kind_ == X11ContentFilter::Kind::window ||
        intersects(e.area.x, e.area.y, e.area.width, e.area.height, x_, y_, width_, height_)) {
      changed_ = true;
    }
    return true;
  }
  if (kind_ == X11ContentFilter::Kind::display) {
    const bool randr = hasRandr_ && (type == randrFirstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                     type == randrFirstEvent_ + XCB_RANDR_NOTIFY);
    const bool rootResized =
        type == XCB_CONFIGURE_NOTIFY && reinterpret_cast<const xcb_configure_notify_event_t&>(event).window == root_;
    if (!randr && !rootResized) return false;
    refreshDisplayRect();
    return true;
  }
  switch (type) {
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
      fail(Error{windowClosedText()});
      return true;
    default:
      return false;
  }
}

bool Grabber::available() const {
  if (failure_ || width_ <= 0 || height_ <= 0) return false;
  return kind_ == X11ContentFilter::Kind::display || mapped_;
}

xcb_window_t Grabber::areaWindow() const { return kind_ == X11ContentFilter::Kind::window ? window_ : root_; }
int Grabber::areaX() const { return kind_ == X11ContentFilter::Kind::window ? 0 : x_; }
int Grabber::areaY() const { return kind_ == X11ContentFilter::Kind::window ? 0 : y_; }

Grabber::Rect Grabber::sourceRect() const { return kind_ == X11ContentFilter::Kind::window ? areaRect() : monitor_; }

std::optional<PixelView> Grabber::grab(const Target* target) {
  if (!available()) return std::nullopt;
  const bool window = kind_ == X11ContentFilter::Kind::window;
  if (window && pixmapStale_ && !namePixmap()) return std::nullopt;
  if (!available()) return std::nullopt;

  const xcb_drawable_t drawable = window ? pixmap_.get() : root_;
  const auto gx = static_cast<std::int16_t>(window ? border_ : x_);
  const auto gy = static_cast<std::int16_t>(window ? border_ : y_);
  const auto w = static_cast<std::uint16_t>(width_);
  const auto h = static_cast<std::uint16_t>(height_);
  const std::size_t bytesPerRow = format_.bytesPerRow(w);
  const std::size_t bytes = bytesPerRow * h;
  if (!native()) target = nullptr;  // the server's pixels are converted first
  if (early_) {
    const EarlyImage early = *early_;
    early_.reset();
    if (early.drawable == drawable && early.x == gx && early.y == gy && early.width == w && early.height == h) {
      changed_ = false;
      image_ = waitReply<xcb_get_image_reply_t>(c_, early.cookie, xcb_get_image_reply, nullptr);
      if (image_ && static_cast<std::size_t>(xcb_get_image_data_length(image_.get())) >= bytes) {
        return asBgra(PixelView{xcb_get_image_data(image_.get()), w, h, bytesPerRow});
      }
      // Refused after all (the window went in between): ask again below,
      // which tells why.
    } else {
      xcb_discard_reply(c_, early.cookie.sequence);
    }
  }

  // Clear the damage before reading, so that whatever changes during the
  // read shows up as damage for the next frame.
  std::optional<xcb_void_cookie_t> subtract;
  if (damage_) subtract = xcb_damage_subtract_checked(c_, damage_.get(), XCB_NONE, XCB_NONE);
  changed_ = false;

  std::optional<PixelView> view;
  RequestFailure f;
  // Straight into the target when it is the area's size, row for row.
  const bool direct = target != nullptr && useShm_ && shmTakesFds_ && target->fd >= 0 && target->width == w &&
                      target->height == h && target->bytesPerRow == bytesPerRow;
  const bool ownSegment = useShm_ && ensureSegment(bytes);
  const xcb_shm_seg_t targetSegment = direct && ownSegment ? attachmentFor(*target) : 0;
  if (targetSegment != 0) {
    const auto reply = waitReply<xcb_shm_get_image_reply_t>(
        c_, xcb_shm_get_image(c_, drawable, gx, gy, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, targetSegment, 0),
        xcb_shm_get_image_reply, &f);
    if (reply) view = PixelView{target->data, w, h, bytesPerRow};
  } else if (failure_) {
    // the connection went while attaching the target
  } else if (ownSegment) {
    const auto reply = waitReply<xcb_shm_get_image_reply_t>(
        c_, xcb_shm_get_image(c_, drawable, gx, gy, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_.id(), 0),
        xcb_shm_get_image_reply, &f);
    if (reply) view = PixelView{segment_.data(), w, h, bytesPerRow};
  } else if (!failure_) {
    image_ = waitReply<xcb_get_image_reply_t>(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gx, gy, w, h, ~0u), xcb_get_image_reply, &f);
    if (image_) {
      if (static_cast<std::size_t>(xcb_get_image_data_length(image_.get())) < bytes) {
        fail(Error{"the X server sent an image of an unexpected size"});
        return std::nullopt;
      }
      view = PixelView{xcb_get_image_data(image_.get()), w, h, bytesPerRow};
    }
  }
  // The reply (or error) above has arrived, so this costs no round trip. A
  // subtract fails only when the damage went with its window, which the
  // window's own events report.
  if (subtract) {
    if (auto sf = checkRequest(c_, *subtract); sf && sf->connectionLost()) fail(connectionLostError());
  }
  if (failure_) return std::nullopt;
  if (!view) {
    changed_ = true;
    noteRequestFailure(f);
    return std::nullopt;
  }
  return asBgra(*view);
}

std::optional<PixelView> Grabber::asBgra(const PixelView& grabbed) {
  if (native()) return grabbed;
  const std::size_t bytesPerRow = static_cast<std::size_t>(grabbed.width) * 4;
  converted_.resize(bytesPerRow * static_cast<std::size_t>(grabbed.height));
  if (!linux_capture::convertToBgra(*format_.converted, grabbed.data, grabbed.bytesPerRow, converted_.data(),
                                    bytesPerRow, grabbed.width, grabbed.height)) {
    fail(Error{"cannot convert the X server's pixels"});
    return std::nullopt;
  }
  return PixelView{converted_.data(), grabbed.width, grabbed.height, bytesPerRow};
}

}  // namespace vesk::platform::x11
