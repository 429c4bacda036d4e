/*
 * Grabs one display's rectangle out of the root window and keeps that rectangle current while the
 * screen changes. open() runs start(), which picks the pixel format, subscribes to changes when
 * watching and takes the first rectangle, and only then sets up the transfer. Afterwards events
 * drive the state: handleEvent() either records damaged rows or has refreshRect() recompute area_
 * and monitor_, and grab() reads area_ as it then stands. An error met on the way is recorded with
 * fail(), and available() then keeps further grabs from being sent.
 */
#include "platform/x11/display_source.h"

#include <algorithm>
#include <utility>

namespace vesk::platform::x11 {

namespace {

// Edges are half-open, so rectangles that merely touch don't intersect: damage at x 1900, 20 wide,
// ends at 1920 and misses a monitor that starts at 1920.
bool intersects(int ax, int ay, int aw, int ah, const Grabber::Rect& b) {
  return ax < b.x + b.width && b.x < ax + aw && ay < b.y + b.height && b.y < ay + ah;
}

}  // namespace

DisplaySource::DisplaySource(const Connection& connection, const GrabberOptions& options)
    : Grabber(connection.get(), options), root_(connection.screen()->root) {}

Result<std::unique_ptr<Grabber>> DisplaySource::open(const Connection& connection, const X11Display& display,
                                                     const GrabberOptions& options) {
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<DisplaySource> g(new DisplaySource(connection, options));
  if (auto error = g->start(connection, display)) return base::unexpected(*error);
  // On the root only the monitor's part counts, so the areas are needed. A
  // display goes without Damage when the server refuses it (every frame
  // time then grabs).
  const auto damage = g->startTransfer(options, g->root_, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
  if (damage && damage->connectionLost()) return base::unexpected(connectionLostError());
  return std::unique_ptr<Grabber>(std::move(g));
}

std::optional<Error> DisplaySource::start(const Connection& connection, const X11Display& display) {
  const xcb_screen_t* screen = connection.screen();
  depth_ = screen->root_depth;
  auto format = pixelFormatOf(xcb_get_setup(c_), screen, screen->root_visual, "the screen");
  if (!format) return format.error();
  transfer_.setFormat(*format);
  monitorName_ = display.name;
  // A first guess from the enumerated display. refreshRect() below replaces it with what the
  // server says now.
  area_ = Rect{display.x, display.y, static_cast<int>(display.width), static_cast<int>(display.height)};

  // Root ConfigureNotify tells of a new screen size even without RandR.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // Selected before the root's geometry is requested, so a resize after that reply still arrives
  // as an event.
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
  // Sent before the fresh rectangle is known, hence with the enumerated one.
  requestEarlyImage(root_, area_.x, area_.y, area_.width, area_.height);
  if (versionCookie) {
    const auto version =
        waitReply<xcb_randr_query_version_reply_t>(c_, *versionCookie, xcb_randr_query_version_reply, nullptr);
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      // Without watching no RandR events are selected, but the monitor can still be looked up by
      // name.
      if (!watch_) {
        hasRandr_ = true;
      } else {
        const auto events = XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE;
        // If the selection is refused, hasRandr_ stays false. monitorAtom_ then stays unset too,
        // and the display is treated as one without a monitor.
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
  // Only a display without a monitor atom that covers the screen exactly qualifies, such as
  // 1920x1080 at 0,0 on a 1920x1080 screen. A named monitor of that size is looked up instead,
  // since the screen may grow beyond it.
  followRoot_ = monitorAtom_ == XCB_NONE && area_.x == 0 && area_.y == 0 && area_.width == screen->width_in_pixels &&
                area_.height == screen->height_in_pixels;
  refreshRect(monitorsCookie ? &*monitorsCookie : nullptr, &rootCookie);
  return failure();
}

void DisplaySource::refreshRect(const xcb_randr_get_monitors_cookie_t* sentMonitors,
                                const xcb_get_geometry_cookie_t* sentRoot) {
  changed_ = true;
  // Recorded rows count from the top of area_, so they mean nothing once it moves.
  forgetChangedRows();
  // Both questions in one round trip, unless they were asked already.
  const bool byMonitor = hasRandr_ && monitorAtom_ != XCB_NONE;
  std::optional<xcb_randr_get_monitors_cookie_t> monitorsCookie;
  // Each cookie has to be either waited for or discarded, or its reply would stay queued in xcb.
  // The early returns below discard the root's for the same reason.
  if (sentMonitors != nullptr && !byMonitor) xcb_discard_reply(c_, sentMonitors->sequence);
  if (byMonitor) monitorsCookie = sentMonitors != nullptr ? *sentMonitors : xcb_randr_get_monitors(c_, root_, 1);
  const xcb_get_geometry_cookie_t rootCookie = sentRoot != nullptr ? *sentRoot : xcb_get_geometry(c_, root_);
  // Without a monitor to look up, the rectangle stays what it was.
  Rect rect = area_;
  if (monitorsCookie) {
    RequestFailure f;
    const auto monitors =
        waitReply<xcb_randr_get_monitors_reply_t>(c_, *monitorsCookie, xcb_randr_get_monitors_reply, &f);
    if (!monitors) {
      xcb_discard_reply(c_, rootCookie.sequence);
      refused(f);
      return;
    }
    bool found = false;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      // Matched by name atom, not by position in the list, which may change when monitors come and
      // go.
      if (it.data->name == monitorAtom_) {
        rect = Rect{it.data->x, it.data->y, it.data->width, it.data->height};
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
    area_ = rect;
    refused(f);
    return;
  }
  if (followRoot_) {
    rect.width = root->width;
    rect.height = root->height;
  }
  // Stored before clipping, so sourceRect() still gives the whole monitor while area_ holds the
  // visible part.
  monitor_ = rect;
  // Keep to the screen: grabbing outside the root is an error.
  const int right = std::min(rect.x + rect.width, static_cast<int>(root->width));
  const int bottom = std::min(rect.y + rect.height, static_cast<int>(root->height));
  area_.x = std::max(rect.x, 0);
  area_.y = std::max(rect.y, 0);
  area_.width = right - area_.x;
  area_.height = bottom - area_.y;
  if (area_.width <= 0 || area_.height <= 0) {
    const std::string name = monitorName_.empty() ? std::string("the display") : "display " + monitorName_;
    fail(Error{name + " is no longer on the screen"});
  }
}

// Only a BadMatch is recoverable; other refusals end the source.
void DisplaySource::refused(const RequestFailure& f) {
  if (f.connectionLost()) {
    fail(connectionLostError());
  } else if (f.code == kBadMatch) {
    refreshRect();  // the screen shrank before its event arrived
  } else {
    fail(Error{"the X server refused to hand out the image (X error " + std::to_string(f.code) + ")"});
  }
}

bool DisplaySource::handleEvent(const xcb_generic_event_t& event) {
  if (const auto* damage = ourDamage(event)) {
    if (intersects(damage->area.x, damage->area.y, damage->area.width, damage->area.height, area_)) {
      changed_ = true;
      // Rows are relative to the area and not clamped here: with the area at y 1080, damage at y
      // 1000, 200 high, gives -80 to 120.
      damagedRows(damage->area.y - area_.y, damage->area.y + damage->area.height - area_.y);
    }
    // Damage outside the area is still this source's event, so it counts as handled without
    // marking a change.
    return true;
  }
  // The top bit only marks events sent by another client with SendEvent; the rest is the type.
  const std::uint8_t type = event.response_type & 0x7f;
  const bool randr = hasRandr_ && (type == randrFirstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                   type == randrFirstEvent_ + XCB_RANDR_NOTIFY);
  const bool rootResized =
      type == XCB_CONFIGURE_NOTIFY && reinterpret_cast<const xcb_configure_notify_event_t&>(event).window == root_;
  if (!randr && !rootResized) return false;
  // The event's own contents aren't used: whichever output changed, the server is asked for the
  // current state.
  refreshRect();
  return true;
}

// The size is checked as well because refreshRect() can leave area_ empty or negative.
bool DisplaySource::available() const { return !failure() && area_.width > 0 && area_.height > 0; }

std::optional<GrabArea> DisplaySource::bandedArea() const {
  if (!available()) return std::nullopt;
  return GrabArea{root_, area_.x, area_.y, area_.width, area_.height};
}

std::optional<PixelView> DisplaySource::grab(const Target* target) {
  if (!available()) return std::nullopt;
  return grabArea(GrabArea{root_, area_.x, area_.y, area_.width, area_.height}, target);
}

}  // namespace vesk::platform::x11
