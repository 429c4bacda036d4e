#pragma once

// A direct XCB connection for the tests to look at the X server themselves:
// what the window manager announces, which windows exist, their properties,
// geometry and pixels.

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::e2e {

using Cookie = std::array<std::uint8_t, 16>;

struct WindowGeometry {
  int x = 0;  // of the window's inside, on the root window
  int y = 0;
  int width = 0;
  int height = 0;
};

class XConnection {
 public:
  // Connects to `display` (":N") with the MIT-MAGIC-COOKIE-1 `cookie`, or
  // with no credentials at all; nothing when the server does not accept it.
  static std::unique_ptr<XConnection> open(const std::string& display, const std::optional<Cookie>& cookie);

  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection();

  xcb_connection_t* get() const { return conn_; }
  xcb_window_t root() const { return screen_->root; }
  int width() const { return screen_->width_in_pixels; }
  int height() const { return screen_->height_in_pixels; }

  bool hasExtension(const std::string& name);
  xcb_atom_t atom(const std::string& name);

  // The raw bytes of a property (any type), or nothing when it is not set.
  std::optional<std::string> property(xcb_window_t w, const std::string& name);
  // A property of 32-bit items (WINDOW, ATOM, CARDINAL lists).
  std::vector<std::uint32_t> property32(xcb_window_t w, const std::string& name);

  // The window the running EWMH window manager announces on the root, if any.
  std::optional<xcb_window_t> supportingWmCheck();
  std::vector<xcb_window_t> clientList();
  std::optional<WindowGeometry> geometry(xcb_window_t w);
  // The colour at a point of the root window as 0xRRGGBB.
  std::uint32_t rootPixel(int x, int y);
  // Moves the mouse pointer (which captures may draw) to a point of the root.
  void warpPointer(int x, int y);

  // Requests on any window of the server, as its own client or a window
  // manager might make them; each returns once the server has handled it.
  void mapWindow(xcb_window_t w);
  void unmapWindow(xcb_window_t w);
  void resizeWindow(xcb_window_t w, int width, int height);
  void destroyWindow(xcb_window_t w);
  // Whether the window is viewable; nothing when it does not exist.
  std::optional<bool> viewable(xcb_window_t w);
  // A mapped top-level window of this connection, with a title and a normal
  // window type; the request is sent, not waited for.
  xcb_window_t createTopLevel(int x, int y, int width, int height, const std::string& title);
  // A round trip: every request sent before has been handled.
  void sync();
  bool broken() const { return xcb_connection_has_error(conn_) != 0; }

 private:
  XConnection(xcb_connection_t* c, xcb_screen_t* s) : conn_(c), screen_(s) {}
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
};

}  // namespace vesk::e2e
