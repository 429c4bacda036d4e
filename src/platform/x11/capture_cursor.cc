/*
 * Tracks the X pointer's shape and position and blends it into frames in software. Shape events
 * only mark the cached image stale; update() then refetches it, works out where it lies in the
 * area and compares that placement with the last one drawn. draw() uses the placement and area
 * size stored by update(), so update() has to come first for each frame.
 */
#include "platform/x11/capture_cursor.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>

#include "platform/x11/capture_resources.h"

namespace vesk::platform::x11 {

std::optional<CursorOverlay> CursorOverlay::open(xcb_connection_t* c, xcb_window_t root) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (ext == nullptr || ext->present == 0) return std::nullopt;
  // XFixes answers nothing else before the client has told it its version.
  const auto version = waitReply<xcb_xfixes_query_version_reply_t>(c, xcb_xfixes_query_version(c, 4, 0),
                                                                   xcb_xfixes_query_version_reply, nullptr);
  if (!version || version->major_version < 2) return std::nullopt;
  if (checkRequest(c, xcb_xfixes_select_cursor_input_checked(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR))) {
    return std::nullopt;
  }
  CursorOverlay overlay(c);
  overlay.firstEvent_ = ext->first_event;
  return overlay;
}

bool CursorOverlay::handleEvent(const xcb_generic_event_t& event) {
  // The server assigns the extension's event base at run time; the mask drops the top bit, which
  // marks events sent by another client.
  if ((event.response_type & 0x7f) != firstEvent_ + XCB_XFIXES_CURSOR_NOTIFY) return false;
  imageStale_ = true;
  return true;
}

bool CursorOverlay::fetchImage() {
  const auto reply = waitReply<xcb_xfixes_get_cursor_image_reply_t>(c_, xcb_xfixes_get_cursor_image(c_),
                                                                    xcb_xfixes_get_cursor_image_reply, nullptr);
  if (!reply) return false;
  const int n = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  // draw() indexes the pixels by width and height, so a reply whose length disagrees is refused
  // and the image stays stale for the next update().
  if (n != reply->width * reply->height) return false;
  const std::uint32_t* data = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  image_.assign(data, data + n);  // reuses the capacity of earlier shapes
  imageWidth_ = reply->width;
  imageHeight_ = reply->height;
  hotX_ = reply->xhot;
  hotY_ = reply->yhot;
  serial_ = reply->cursor_serial;
  imageStale_ = false;
  return true;
}

bool CursorOverlay::update(xcb_window_t window, int originX, int originY, int areaWidth, int areaHeight) {
  areaWidth_ = areaWidth;
  areaHeight_ = areaHeight;
  if (imageStale_ && !fetchImage()) {
    image_.clear();
    imageWidth_ = imageHeight_ = 0;
  }
  current_ = Placement{};
  const auto pointer =
      waitReply<xcb_query_pointer_reply_t>(c_, xcb_query_pointer(c_, window), xcb_query_pointer_reply, nullptr);
  if (pointer && pointer->same_screen != 0 && imageWidth_ > 0 && imageHeight_ > 0) {
    // The hotspot, not the image corner, sits at the pointer: with win_x 2, originX 0 and hotX_ 4,
    // left is -2, and a 24-pixel-wide image still overlaps the area.
    const int left = pointer->win_x - originX - hotX_;
    const int top = pointer->win_y - originY - hotY_;
    const bool inside = left < areaWidth && top < areaHeight && left + imageWidth_ > 0 && top + imageHeight_ > 0;
    // Carrying the serial makes a new shape at the same spot count as a change; outside the area
    // the placement stays default, so movement there does not.
    if (inside) current_ = Placement{true, left, top, serial_};
  }
  return current_ != drawn_;
}

void CursorOverlay::markNotDrawn() { drawn_ = Placement{}; }

std::pair<int, int> CursorOverlay::draw(std::uint8_t* dst, std::size_t bytesPerRow, int dstWidth, int dstHeight) {
  // Recorded even when nothing is visible, so update() compares against what this frame really
  // showed.
  drawn_ = current_;
  if (!current_.visible || areaWidth_ <= 0 || areaHeight_ <= 0) return {0, 0};
  const double sx = static_cast<double>(dstWidth) / areaWidth_;
  const double sy = static_cast<double>(dstHeight) / areaHeight_;
  // Edges round outward: at scale 0.5, left 101 and width 24 span 50.5 to 62.5, giving columns 50
  // to 62.
  const int x0 = std::max(0, static_cast<int>(std::floor(current_.left * sx)));
  const int y0 = std::max(0, static_cast<int>(std::floor(current_.top * sy)));
  const int x1 = std::min(dstWidth, static_cast<int>(std::ceil((current_.left + imageWidth_) * sx)));
  const int y1 = std::min(dstHeight, static_cast<int>(std::ceil((current_.top + imageHeight_) * sy)));
  for (int oy = y0; oy < y1; ++oy) {
    // Nearest source row for this output row's centre.
    const int iy = static_cast<int>(std::floor((oy + 0.5) / sy)) - current_.top;
    if (iy < 0 || iy >= imageHeight_) continue;
    std::uint8_t* row = dst + static_cast<std::size_t>(oy) * bytesPerRow;
    const std::uint32_t* src = image_.data() + static_cast<std::size_t>(iy) * static_cast<std::size_t>(imageWidth_);
    for (int ox = x0; ox < x1; ++ox) {
      const int ix = static_cast<int>(std::floor((ox + 0.5) / sx)) - current_.left;
      // Outward rounding can include a column whose centre misses the image: column 62 above maps
      // to 125 - 101 = 24, one past the end.
      if (ix < 0 || ix >= imageWidth_) continue;
      const std::uint32_t p = src[ix];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = row + static_cast<std::size_t>(ox) * 4;
      // Premultiplied source over the frame: out = src + dst * (1 - alpha).
      const std::uint32_t keep = 255 - a;
      for (int ch = 0; ch < 3; ++ch) {
        const std::uint32_t s = (p >> (8 * ch)) & 0xff;
        // Adding 127 rounds the division to nearest: source 64 with alpha 128 over 200 gives 64 +
        // 100 = 164. The cap stops colour values larger than their alpha from wrapping.
        d[ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + (d[ch] * keep + 127) / 255));
      }
      d[3] = 0xff;
    }
  }
  return {y0, std::max(y0, y1)};
}

}  // namespace vesk::platform::x11
