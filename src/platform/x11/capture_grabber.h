#pragma once

// Reads the pixels of one capture source from the X server: what the capture
// engine sees of a display or a window.
//
// There are two sources (display_source.h: a monitor's rectangle on the
// root; window_source.h: a window's own contents through Composite), each
// with its own events and Damage, over one transfer (capture_transfer.h:
// MIT-SHM or plain GetImage). Damage tells whether anything changed since the
// last grab.

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/media_codecs.h"
#include "platform/x11/capture_resources.h"
#include "platform/x11/capture_transfer.h"
#include "platform/x11/x11_types.h"

namespace vesk::platform::x11 {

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
  virtual ~Grabber() = default;

  // Takes note of an event about the source; false when it is not one.
  virtual bool handleEvent(const xcb_generic_event_t& event) = 0;

  // Set once the source is gone for good or the connection broke; the stream
  // ends with this error.
  const std::optional<Error>& failure() const { return failure_; }

  // True while there is something to grab (a window is mapped).
  virtual bool available() const = 0;
  // True when the content may differ from the last successful grab (always
  // before the first one, and always without Damage).
  bool changed() const { return changed_ || !damage_; }
  // Whether the alpha byte of the grabbed pixels is padding (depth 24; the
  // converted formats are made opaque on the way).
  bool opaque() const { return depth_ == 24 || !transfer_.native(); }
  bool usesShm() const { return transfer_.usesShm(); }

  // A rectangle in the coordinates of areaWindow().
  struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
  };
  // The window the grabbed area lies in, and the area in it, for placing
  // the pointer.
  virtual xcb_window_t areaWindow() const = 0;
  virtual Rect areaRect() const = 0;
  // The whole source in the same coordinates as the area: the area itself,
  // except for a monitor that reaches past the screen, whose area is only
  // the part on the screen.
  virtual Rect sourceRect() const = 0;

  using Target = GrabTarget;
  // Grabs the source. The pixels stay valid until the next grab. None when
  // there is nothing to grab right now (try again later) or when the source
  // failed for good (failure() is then set). A target is memory the pixels
  // may land in directly (see Transfer::grab).
  virtual std::optional<PixelView> grab(const Target* target = nullptr) = 0;

  // Whether grabScaled takes the whole source into `frame` (a display source
  // through MIT-SHM, into a frame of at most half its size; see
  // Transfer::scalesInBands).
  bool scalesInBands(const Transfer::ScaledTarget& frame) const;
  // Grabs the whole source scaled into `frame` band by band (see
  // Transfer::grabScaled); into a frame it scaled before, only the rows made
  // from what Damage reported since, where it can. None as grab() gives
  // none, or when the scale was refused (*scaleRefused).
  std::optional<PixelView> grabScaled(const Transfer::ScaledTarget& frame, bool* scaleRefused);
  // Frame rows `rows` of a frame grabScaled wrote were drawn over (the
  // pointer); see Transfer::drewOver.
  void drewOver(const std::uint8_t* frame, RowRange rows) { transfer_.drewOver(frame, rows); }
  // Frame rows the last grabScaled scaled.
  int rowsLastScaled() const { return transfer_.rowsLastScaled(); }

 protected:
  Grabber(xcb_connection_t* c, const GrabberOptions& options) : c_(c), watch_(options.watchSource), transfer_(c) {}

  // Asks for the image along with the set-up, for a one-off read (nothing
  // watched); see Transfer::requestEarly.
  void requestEarlyImage(xcb_drawable_t drawable, int x, int y, double width, double height);
  // After the source's own set-up: MIT-SHM, and Damage on `drawable` at
  // `level` (when the options ask for them). The failure that refused the
  // Damage, when one did.
  std::optional<RequestFailure> startTransfer(const GrabberOptions& options, xcb_drawable_t drawable,
                                              xcb_damage_report_level_t level);
  // The event when it is a Damage event of this grabber's.
  const xcb_damage_notify_event_t* ourDamage(const xcb_generic_event_t& event) const;
  // One grab of the area through the transfer, clearing the damage; an X
  // error that refused it goes to refused().
  std::optional<PixelView> grabArea(const GrabArea& area, const Target* target);
  // What a grab's outcome leaves: the pixels, or none with the failure kept,
  // the refusal handed to refused(), or *scaleRefused set.
  std::optional<PixelView> settle(Transfer::Outcome outcome, bool* scaleRefused);
  // The area grabScaled takes band by band: the source's whole area for a
  // display; none for sources that are always grabbed whole (windows).
  virtual std::optional<GrabArea> bandedArea() const { return std::nullopt; }
  // What the source makes of an X error that refused a grab (code 0: the
  // connection broke).
  virtual void refused(const RequestFailure& failure) = 0;
  // The first failure stays.
  void fail(Error error);
  // Damage on the rows [first, end) of the grabbed area (clipped to it).
  void damagedRows(int first, int end);
  // From now on, which rows changed is not known until the next grab (the
  // area moved or was resized).
  void forgetChangedRows() { changedRows_.reset(); }

  xcb_connection_t* const c_;
  const bool watch_;
  Transfer transfer_;
  bool changed_ = true;
  int depth_ = 24;

 private:
  std::optional<Error> failure_;
  // The rows of the area Damage reported since the last grab; none when
  // that is not known (before the first grab, without Damage, after the
  // area changed).
  std::optional<RowRange> changedRows_;
  std::uint8_t damageFirstEvent_ = 0;
  DamageOwner damage_;
};

}  // namespace vesk::platform::x11
