#pragma once

// The pointer drawn into captured frames: its image from XFixes (fetched
// again only when the server says the shape changed) and its position from
// QueryPointer, relative to the captured area.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture_service.h"

namespace vesk::platform::x11 {

class CursorOverlay {
 public:
  // An overlay on the connection; none when the server has no usable XFixes
  // (frames then go without a pointer). Selects cursor-change events on root.
  static std::optional<CursorOverlay> open(xcb_connection_t* c, xcb_window_t root);

  // Takes note of a cursor-shape event; false when the event is not one.
  bool handleEvent(const xcb_generic_event_t& event);

  // Reads where the pointer is relative to the captured area, whose origin is
  // (originX, originY) in `window`'s coordinates and whose size is areaWidth x
  // areaHeight, and fetches the image when the shape changed. Returns whether
  // what would be drawn differs from what was last drawn. On a request error
  // the pointer counts as outside the area.
  bool update(xcb_window_t window, int originX, int originY, int areaWidth, int areaHeight);

  // Blends the pointer into a BGRA frame that shows the captured area scaled
  // to dstWidth x dstHeight, and remembers it as drawn. The frame rows
  // [first, second) it may have written (none: equal).
  std::pair<int, int> draw(std::uint8_t* dst, std::size_t bytesPerRow, int dstWidth, int dstHeight);

  // Remembers that a frame without the pointer went out (nothing drawn).
  void markNotDrawn();

 private:
  struct Placement {
    bool visible = false;
    int left = 0;  // the image's top-left corner in area pixels
    int top = 0;
    std::uint32_t serial = 0;
    bool operator==(const Placement&) const = default;
  };

  explicit CursorOverlay(xcb_connection_t* c) : c_(c) {}
  bool fetchImage();

  xcb_connection_t* c_;
  std::uint8_t firstEvent_ = 0;
  bool imageStale_ = true;
  std::vector<std::uint32_t> image_;  // premultiplied ARGB, imageWidth_ x imageHeight_
  int imageWidth_ = 0;
  int imageHeight_ = 0;
  int hotX_ = 0;
  int hotY_ = 0;
  std::uint32_t serial_ = 0;
  int areaWidth_ = 0;
  int areaHeight_ = 0;
  Placement current_;
  Placement drawn_;
};

}  // namespace vesk::platform::x11
