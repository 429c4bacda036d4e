#pragma once

// A window as a capture source, through Composite: the client window (the
// application's own window, not the window manager's frame around it) is
// redirected automatically, so its contents stay whole in its own pixmap even
// when other windows cover it, and frames show the client area without
// decorations. A resize names a new pixmap; while the window is unmapped there
// is nothing to grab; when it is destroyed the source is gone.

#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/x11/capture_grabber.h"

namespace vesk::platform::x11 {

class WindowSource final : public Grabber {
 public:
  static Result<std::unique_ptr<Grabber>> open(const Connection& connection, const X11Window& window,
                                               const GrabberOptions& options);

  bool handleEvent(const xcb_generic_event_t& event) override;
  bool available() const override;
  xcb_window_t areaWindow() const override { return window_; }
  Rect areaRect() const override { return Rect{0, 0, width_, height_}; }
  Rect sourceRect() const override { return areaRect(); }
  std::optional<PixelView> grab(const Target* target = nullptr) override;

 private:
  WindowSource(xcb_connection_t* c, xcb_window_t window, const GrabberOptions& options)
      : Grabber(c, options), window_(window) {}
  std::optional<Error> start(const Connection& connection, const X11Window& window);
  // Reads whether the window is mapped and its size again, after a change or
  // a refused request; a window that cannot be read is gone.
  void refreshGeometry();
  bool namePixmap();
  void refused(const RequestFailure& failure) override;
  std::string closedText() const;

  const xcb_window_t window_;
  int width_ = 0;
  int height_ = 0;
  int border_ = 0;
  bool mapped_ = false;
  bool pixmapStale_ = true;
  RedirectOwner redirect_;
  PixmapOwner pixmap_;
};

}  // namespace vesk::platform::x11
