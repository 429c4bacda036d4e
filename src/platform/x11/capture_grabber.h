#pragma once

// Reads the pixels of one capture source from the X server.
//
// A display is the rectangle of its monitor on the root window. When the
// screen changes (RandR), the monitor's new rectangle is looked up by name and
// captured from then on, still delivered at the configured output size; when
// the monitor is gone the source is gone and the stream stops with an error.
// A monitor that reaches past the screen (xrandr --setmonitor) is grabbed
// where it is on the screen: the area is that part, the source rectangle
// the whole monitor; one wholly off the screen fails.
// A display that is the whole screen without a RandR monitor follows the
// screen's size.
//
// A window is captured through Composite: the client window (the
// application's own window, not the window manager's frame around it) is
// redirected automatically, so its contents stay whole in its own pixmap even
// when other windows cover it, and frames show the client area without
// decorations. A resize names a new pixmap; while the window is unmapped there
// is nothing to grab; when it is destroyed the source is gone.
//
// Grabs go through MIT-SHM into one segment that is reused (grown only when
// the source grows), or through plain GetImage when the server has no usable
// shared memory. Damage tells whether anything changed since the last grab.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux_capture/pixels.h"
#include "platform/media_codecs.h"
#include "platform/x11/capture_resources.h"
#include "platform/x11/x11_types.h"

namespace vesk::platform::x11 {

// How pixels of a visual are laid out in an image the server sends.
struct PixelFormat {
  // None: 32-bit BGRA as it is (a 24- or 32-bit TrueColor visual with 8-bit
  // channels in the usual places); else a layout converted on the way.
  std::optional<linux_capture::SourceLayout> converted;
  int bitsPerPixel = 32;
  int scanlinePad = 32;  // rows are padded to a multiple of this many bits
  std::size_t bytesPerRow(int width) const;
};

// The format of pixels of `visual`: BGRA as it is, RGB 5:6:5 (depth 16) or
// 10:10:10 (depth 30), all little-endian TrueColor; otherwise an error that
// says what the server has. `what` names the source in it.
Result<PixelFormat> pixelFormatOf(const xcb_setup_t* setup, const xcb_screen_t* screen, xcb_visualid_t visual,
                                  const std::string& what);

struct GrabberOptions {
  bool useShm = true;        // try MIT-SHM (falls back to GetImage by itself)
  bool trackChanges = true;  // follow Damage so that changed() means something
  // Select the source's events (moves, resizes, mapping, screen changes) for
  // handleEvent(). A one-off read on a connection that is kept selects none:
  // nobody would read them, and they would pile up on it.
  bool watchSource = true;
};

class Grabber {
 public:
  // A grabber for the filter's source on the connection (which must outlive
  // it); the error says why the source cannot be captured.
  static Result<std::unique_ptr<Grabber>> open(const Connection& connection, const X11ContentFilter& filter,
                                               const GrabberOptions& options);

  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;
  ~Grabber();

  // Takes note of an event about the source; false when it is not one.
  bool handleEvent(const xcb_generic_event_t& event);

  // Set once the source is gone for good or the connection broke; the stream
  // ends with this error.
  const std::optional<Error>& failure() const { return failure_; }

  // True while there is something to grab (a window is mapped).
  bool available() const;
  // True when the content may differ from the last successful grab (always
  // before the first one, and always without Damage).
  bool changed() const { return changed_ || damage_.get() == 0; }
  // Whether the alpha byte of the grabbed pixels is padding (depth 24; the
  // converted formats are made opaque on the way).
  bool opaque() const { return depth_ == 24 || format_.converted.has_value(); }
  // Whether grabs are BGRA as the server sends them (no conversion): only
  // then can they land in a frame directly.
  bool native() const { return !format_.converted; }
  bool usesShm() const { return useShm_; }

  // The window and the origin in it that the grabbed area starts at, and the
  // area's size, for placing the pointer.
  xcb_window_t areaWindow() const;
  int areaX() const;
  int areaY() const;
  int areaWidth() const { return width_; }
  int areaHeight() const { return height_; }

  // The whole source in the same coordinates as the area: the area itself,
  // except for a monitor that reaches past the screen, whose area is only
  // the part on the screen.
  struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
  };
  Rect sourceRect() const;
  Rect areaRect() const { return Rect{areaX(), areaY(), width_, height_}; }

  // Memory of the caller's (a frame of width x height, rows of bytesPerRow)
  // that the server may write a grab into directly: `fd` describes the
  // memory mapped at `data`. It must stay mapped while this grabber lives.
  struct Target {
    std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    int fd = -1;
  };

  // Grabs the source. The pixels stay valid until the next grab. None when
  // there is nothing to grab right now (try again later) or when the source
  // failed for good (failure() is then set). With a target of the area's own
  // size, and MIT-SHM that takes descriptors (1.2), the pixels land in the
  // target (the view then points at it), saving a copy; else in the
  // grabber's own segment, which is kept ready either way (untouched, it
  // costs no memory) for grabs at another size.
  std::optional<PixelView> grab(const Target* target = nullptr);

 private:
  explicit Grabber(xcb_connection_t* c) : c_(c) {}
  std::optional<Error> openDisplay(const Connection& connection, const X11Display& display);
  std::optional<Error> openWindow(const Connection& connection, const X11Window& window);
  // Reads the display's area again; with the replies of requests already
  // sent, when the caller sent them (null: sent here).
  void refreshDisplayRect(const xcb_randr_get_monitors_cookie_t* sentMonitors = nullptr,
                          const xcb_get_geometry_cookie_t* sentRoot = nullptr);
  void refreshWindowGeometry();
  bool namePixmap();
  bool ensureSegment(std::size_t bytes);
  // The server's attachment of the target's memory (made once), or 0 when it
  // cannot be had (grabs then go to the grabber's own segment).
  xcb_shm_seg_t attachmentFor(const Target& target);
  void noteRequestFailure(const RequestFailure& failure);
  // The grabbed pixels as BGRA: as they are, or converted into converted_.
  std::optional<PixelView> asBgra(const PixelView& grabbed);
  void fail(Error error);
  std::string windowClosedText() const;

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
  X11ContentFilter::Kind kind_ = X11ContentFilter::Kind::display;
  std::optional<Error> failure_;
  int depth_ = 24;
  PixelFormat format_;
  std::vector<std::uint8_t> converted_;  // the last grab as BGRA, for formats that are converted
  bool changed_ = true;
  bool watch_ = true;

  // display
  std::string monitorName_;
  xcb_atom_t monitorAtom_ = XCB_NONE;
  std::uint8_t randrFirstEvent_ = 0;
  bool hasRandr_ = false;
  bool followRoot_ = false;  // a whole-screen display without a monitor: the root's size, whatever it becomes
  int x_ = 0;                // the area on the drawable
  int y_ = 0;
  int width_ = 0;
  int height_ = 0;
  Rect monitor_;  // the display's whole rectangle on the root, which may reach past it

  // window
  xcb_window_t window_ = XCB_NONE;
  int border_ = 0;
  bool mapped_ = false;
  bool pixmapStale_ = true;
  RedirectOwner redirect_;
  PixmapOwner pixmap_;

  // grabbing
  bool useShm_ = false;
  ShmSegment segment_;
  bool shmTakesFds_ = false;  // MIT-SHM 1.2, until the server refuses a descriptor
  struct Attachment {
    const std::uint8_t* data;
    ShmAttachmentOwner segment;
  };
  std::vector<Attachment> attachments_;
  Reply<xcb_get_image_reply_t> image_;  // the last GetImage reply, without SHM
  // A one-off read (no events watched, no shared memory) asks for its image
  // along with the set-up, at the area the filter gives, which saves a round
  // trip; the first grab uses that reply when the area turned out the same,
  // and otherwise discards it and asks again.
  struct EarlyImage {
    xcb_get_image_cookie_t cookie;
    xcb_drawable_t drawable;
    int x, y, width, height;
  };
  std::optional<EarlyImage> early_;
  void requestEarlyImage(xcb_drawable_t drawable, int x, int y, double width, double height);
  std::uint8_t damageFirstEvent_ = 0;
  DamageOwner damage_;
};

}  // namespace vesk::platform::x11
