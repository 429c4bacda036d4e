#pragma once

// How the pixels of a capture source come from the X server, whatever the
// source is: one transfer per grabber.
//
// Grabs go through MIT-SHM into one segment that is reused (grown only when
// the source grows), or straight into the caller's frame when its memory can
// be attached, or through plain GetImage when the server has no usable shared
// memory. A frame of at most half the source's size is grabbed band by band
// through a few megabytes of the segment and scaled on the way, so that the
// memory does not grow with the screen. Pixels of a visual that is not BGRA
// are converted on the way.

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_core/pixels.h"
#include "platform/media_codecs.h"
#include "platform/x11/capture_resources.h"

namespace vesk::platform::x11 {

// How pixels of a visual are laid out in an image the server sends.
struct PixelFormat {
  // None: 32-bit BGRA as it is (a 24- or 32-bit TrueColor visual with 8-bit
  // channels in the usual places); else a layout converted on the way.
  std::optional<capture_core::SourceLayout> converted;
  int bitsPerPixel = 32;
  int scanlinePad = 32;  // rows are padded to a multiple of this many bits
  std::size_t bytesPerRow(int width) const;
};

// The format of pixels of `visual`: BGRA as it is, RGB 5:6:5 (depth 16) or
// 10:10:10 (depth 30), all little-endian TrueColor; otherwise an error that
// says what the server has. `what` names the source in it.
Result<PixelFormat> pixelFormatOf(const xcb_setup_t* setup, const xcb_screen_t* screen, xcb_visualid_t visual,
                                  const std::string& what);

// A rectangle of a drawable, in the drawable's coordinates.
struct GrabArea {
  xcb_drawable_t drawable = XCB_NONE;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Rows [first, end) of an area or a frame.
struct RowRange {
  int first = 0;
  int end = 0;
  bool empty() const { return end <= first; }
  int count() const { return empty() ? 0 : end - first; }
  // The smallest range holding both.
  RowRange united(RowRange other) const;
};

// Memory of the caller's (a frame of width x height, rows of bytesPerRow)
// that the server may write a grab into directly: `fd` describes the memory
// mapped at `data`. It must stay mapped while the transfer lives.
struct GrabTarget {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  int fd = -1;
};

class Transfer {
 public:
  // A transfer on the connection (which must outlive it), by plain GetImage
  // until enableShm() finds shared memory.
  explicit Transfer(xcb_connection_t* c) : c_(c) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // The layout of the source's pixels; set before the first grab.
  void setFormat(const PixelFormat& format) { format_ = format; }
  // Whether grabs are BGRA as the server sends them (no conversion): only
  // then can they land in a target directly.
  bool native() const { return !format_.converted; }

  // Asks whether the server has MIT-SHM (one round trip). Grabs use it from
  // then on, until a segment cannot be made (a server on another host).
  void enableShm();
  bool usesShm() const { return useShm_; }

  // Asks for the image of the area now, along with a one-off read's set-up
  // requests, which saves a round trip: the first grab uses the reply when it
  // asks for the same area, and otherwise discards it and asks again. Does
  // nothing for an area that no request could ask for.
  void requestEarly(xcb_drawable_t drawable, int x, int y, double width, double height);

  // What a grab came to: the pixels; or the X error that refused the image,
  // which the source interprets (its drawable may have changed or gone); or
  // a failure for good (the connection broke, pixels that cannot be used).
  struct Outcome {
    std::optional<PixelView> pixels;  // BGRA, valid until the next grab
    std::optional<std::uint8_t> refusedWith;
    std::optional<Error> failure;
    bool scaleRefused = false;  // grabScaled: libyuv refused the sizes
  };

  // Grabs the area. A damage (not 0) is cleared before reading, in the same
  // round trip, so that whatever changes during the read shows up as damage
  // for the next grab. With a target of the area's own size, native pixels
  // and MIT-SHM that takes descriptors (1.2), the pixels land in the target
  // (the view then points at it), saving a copy; else in the transfer's own
  // segment, which is kept ready either way (untouched, it costs no memory)
  // for grabs at another size.
  Outcome grab(const GrabArea& area, const GrabTarget* target, xcb_damage_damage_t damage);

  // A frame of width x height (rows of bytesPerRow) the area is scaled into.
  struct ScaledTarget {
    std::uint8_t* data = nullptr;
    std::size_t bytesPerRow = 0;
    int width = 0;
    int height = 0;
    bool opaque = true;  // the source's alpha is padding: the frame's is set
  };
  // Whether grabScaled takes the area into that frame: MIT-SHM, pixels as
  // the server sends them, and a frame of at most half the area's width and
  // height. A milder scale (4K into 2560x1440, libyuv's bilinear) takes
  // longer for a band than the server takes to write the next: the server
  // then turns to other clients between bands, and a stream of a screen that
  // repaints all the time loses frames. Such frames are grabbed whole.
  bool scalesInBands(const GrabArea& area, const ScaledTarget& frame) const;
  // Grabs the area scaled into the frame band by band, through kBandSlots
  // slots of the transfer's segment (kBandMemory in all) instead of a
  // segment of the whole area (33 MB for a 4K screen): every slot's band is
  // asked for at once, and a slot is asked for again, for the next band not
  // yet asked for, as soon as its band is scaled, so the server writes the
  // next bands while this thread scales. The frame's bytes are those of
  // scaleIntoOpaque of the whole area. The damage is cleared as in grab().
  // Outcome.pixels views the frame; scaleRefused when libyuv refused the
  // sizes.
  //
  // `changed`: the area's rows that may differ since the last grabScaled
  // (Damage's; none when not known). A frame this transfer scaled before
  // still holds that image, as frames are only read once lent out; when
  // the rows changed since (and those drawn over, see drewOver) make at
  // most half of it, only the frame rows made from them are scaled again,
  // from the full-width band of those rows alone: an isolated change
  // reaches the frame without the server copying the whole screen.
  // Anything not known scales every row.
  Outcome grabScaled(const GrabArea& area, const ScaledTarget& frame, xcb_damage_damage_t damage,
                     std::optional<RowRange> changed = std::nullopt);
  // The frame rows `rows` of a frame grabScaled wrote were drawn over since
  // (the pointer): the next grab into that frame scales them again.
  void drewOver(const std::uint8_t* frame, RowRange rows);
  // Frame rows the last grabScaled scaled (all of them, or the changed band's).
  int rowsLastScaled() const { return rowsLastScaled_; }
  // Two bands with the server while a third is scaled, in a few MB instead
  // of a segment of the whole screen, so that the memory of a stream of a
  // large screen follows its frames, not the screen.
  static constexpr std::size_t kBandMemory = std::size_t{4} << 20;
  static constexpr int kBandSlots = 3;

 private:
  bool ensureSegment(std::size_t bytes, std::optional<Error>* failure);
  // The server's attachment of the target's memory (made once), or 0 when it
  // cannot be had (grabs then go to the transfer's own segment).
  xcb_shm_seg_t attachmentFor(const GrabTarget& target, std::optional<Error>* failure);
  // The early reply for the area, when there is one and it is usable; drops
  // it either way.
  std::optional<PixelView> takeEarly(const GrabArea& area, std::size_t bytesPerRow);
  // The grabbed pixels as BGRA: as they are, or converted into converted_.
  std::optional<PixelView> asBgra(const PixelView& grabbed);

  xcb_connection_t* c_;
  PixelFormat format_;
  std::vector<std::uint8_t> converted_;  // the last grab as BGRA, for formats that are converted
  bool useShm_ = false;
  ShmSegment segment_;
  bool shmTakesFds_ = false;  // MIT-SHM 1.2, until the server refuses a descriptor
  struct Attachment {
    const std::uint8_t* data;
    ShmAttachmentOwner segment;
  };
  std::vector<Attachment> attachments_;
  Reply<xcb_get_image_reply_t> image_;  // the last GetImage reply, without SHM
  struct EarlyImage {
    xcb_get_image_cookie_t cookie;
    xcb_drawable_t drawable;
    int x, y, width, height;
  };
  std::optional<EarlyImage> early_;

  // What a frame holds of the scaled grabs: the image of `generation`,
  // but for rows drawn over since.
  struct FrameRecord {
    const std::uint8_t* data;
    std::size_t bytesPerRow;
    int width, height;
    std::uint64_t generation;
    RowRange drawnOver;
  };
  // The frame rows of `frame` to scale for a grab whose changed rows are
  // `changed`: all of them unless a record says otherwise.
  RowRange rowsToScale(const ScaledTarget& frame, int sourceHeight, const std::optional<RowRange>& changed) const;
  void remember(const ScaledTarget& frame, std::optional<RowRange> changed, int sourceHeight);
  void forget(const std::uint8_t* frame);
  // A pool's worth of frames, and the grabs since the oldest of them.
  static constexpr std::size_t kFramesRemembered = 8;
  static constexpr std::size_t kGrabsRemembered = 16;
  std::vector<FrameRecord> frames_;
  std::uint64_t generation_ = 0;  // scaled grabs so far
  struct Change {
    std::uint64_t generation;
    RowRange rows;  // the source rows that changed for the grab of `generation`
  };
  std::vector<Change> changes_;  // the last kGrabsRemembered, oldest first
  int rowsLastScaled_ = 0;
};

}  // namespace vesk::platform::x11
