#pragma once

// A display as a capture source: the rectangle of its monitor on the root
// window.
//
// When the screen changes (RandR), the monitor's new rectangle is looked up
// by name and captured from then on, still delivered at the configured
// output size; when the monitor is gone the source is gone and the stream
// stops with an error. A monitor that reaches past the screen (xrandr
// --setmonitor) is grabbed where it is on the screen: the area is that part,
// the source rectangle the whole monitor; one wholly off the screen fails.
// A display that is the whole screen without a RandR monitor follows the
// screen's size.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/x11/capture_grabber.h"

namespace vesk::platform::x11 {

class DisplaySource final : public Grabber {
 public:
  static Result<std::unique_ptr<Grabber>> open(const Connection& connection, const X11Display& display,
                                               const GrabberOptions& options);

  bool handleEvent(const xcb_generic_event_t& event) override;
  bool available() const override;
  xcb_window_t areaWindow() const override { return root_; }
  Rect areaRect() const override { return area_; }
  Rect sourceRect() const override { return monitor_; }
  std::optional<PixelView> grab(const Target* target = nullptr) override;

 protected:
  std::optional<GrabArea> bandedArea() const override;

 private:
  DisplaySource(const Connection& connection, const GrabberOptions& options);
  std::optional<Error> start(const Connection& connection, const X11Display& display);
  // Reads the display's area again; with the replies of requests already
  // sent, when the caller sent them (null: sent here).
  void refreshRect(const xcb_randr_get_monitors_cookie_t* sentMonitors = nullptr,
                   const xcb_get_geometry_cookie_t* sentRoot = nullptr);
  void refused(const RequestFailure& failure) override;

  const xcb_window_t root_;
  std::string monitorName_;
  xcb_atom_t monitorAtom_ = XCB_NONE;
  std::uint8_t randrFirstEvent_ = 0;
  bool hasRandr_ = false;
  bool followRoot_ = false;  // a whole-screen display without a monitor: the root's size, whatever it becomes
  Rect area_;                // the part of the monitor on the screen, which is grabbed
  Rect monitor_;             // the display's whole rectangle on the root, which may reach past it
};

}  // namespace vesk::platform::x11
