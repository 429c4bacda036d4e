#pragma once

// Types shared by the X11 capture service (enumeration, filters, still
// images) and the X11 capture engine (streams).

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/capture_service.h"
#include "platform/x11/server_address.h"

namespace vesk::platform::x11 {

// Owns one connection to the X server; disconnects when destroyed (also after
// the connection broke, so nothing leaks). Move-only.
class Connection {
 public:
  // Connects to the server, presenting the credentials its authority file
  // holds for it (a server named by no display is an error). The error's
  // description says what failed in words a person understands; when the
  // server refused the connection's authorisation it says that permission
  // was refused.
  static Result<Connection> open(const ServerAddress& server);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  xcb_connection_t* get() const { return conn_; }
  int screenNumber() const { return screenNumber_; }
  xcb_screen_t* screen() const { return screen_; }
  // True once the connection has broken (server gone, protocol error).
  bool broken() const;

 private:
  Connection(xcb_connection_t* c, int screenNumber, xcb_screen_t* screen)
      : conn_(c), screenNumber_(screenNumber), screen_(screen) {}
  xcb_connection_t* conn_ = nullptr;
  int screenNumber_ = 0;
  xcb_screen_t* screen_ = nullptr;
};

// A display: one active RandR monitor (or the whole screen without RandR).
struct X11Display : Display {
  xcb_window_t root = XCB_NONE;
  std::int16_t x = 0;  // position on the root window, pixels
  std::int16_t y = 0;
  std::string name;  // the monitor's name, for messages
};

// A top-level client window.
struct X11Window : Window {
  xcb_window_t client = XCB_NONE;       // the application's window (windowID)
  xcb_window_t frameWindow = XCB_NONE;  // its window-manager frame (the root's child), or the client itself
};

// What a stream or still image captures: a copy of the display's geometry or
// the window's identity, so that it does not depend on the content it came
// from.
struct X11ContentFilter : ContentFilter {
  enum class Kind { display, window };
  Kind kind = Kind::display;
  X11Display display;  // for Kind::display
  X11Window window;    // for Kind::window
};

}  // namespace vesk::platform::x11
