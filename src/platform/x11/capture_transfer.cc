#include "platform/x11/capture_transfer.h"

#include <xcb/shm.h>

#include <fcntl.h>

#include <algorithm>
#include <utility>

namespace vesk::platform::x11 {

namespace {

const char* visualClassName(std::uint8_t c) {
  switch (c) {
    case XCB_VISUAL_CLASS_STATIC_GRAY:
      return "StaticGray";
    case XCB_VISUAL_CLASS_GRAY_SCALE:
      return "GrayScale";
    case XCB_VISUAL_CLASS_STATIC_COLOR:
      return "StaticColor";
    case XCB_VISUAL_CLASS_PSEUDO_COLOR:
      return "PseudoColor";
    case XCB_VISUAL_CLASS_TRUE_COLOR:
      return "TrueColor";
    case XCB_VISUAL_CLASS_DIRECT_COLOR:
      return "DirectColor";
    default:
      return "unknown";
  }
}

int bitsPerPixel(const xcb_setup_t* setup, int depth) {
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  }
  return 0;
}

void keepFirst(std::optional<Error>* failure, Error error) {
  if (!*failure) *failure = std::move(error);
}

// The frame rows (of frameHeight) a scale from sourceHeight rows makes with
// any of the source rows `source`: those whose rows for the scale
// (sourceRowsOf) meet them.
RowRange frameRowsMadeFrom(RowRange source, int sourceHeight, int frameHeight) {
  if (source.empty()) return {};
  auto span = [&](int y) { return capture_core::sourceRowsOf(sourceHeight, frameHeight, y, 1); };
  auto estimate = [&](int row) {
    return static_cast<int>(static_cast<std::int64_t>(row) * frameHeight / sourceHeight);
  };
  // Both ends of a row's span grow with the row.
  int first = std::clamp(estimate(source.first) - 4, 0, frameHeight);
  while (first < frameHeight && span(first).first + span(first).count <= source.first) ++first;
  int last = std::clamp(estimate(source.end) + 4, first - 1, frameHeight - 1);
  while (last >= first && span(last).first >= source.end) --last;
  return RowRange{first, last + 1};
}

}  // namespace

RowRange RowRange::united(RowRange other) const {
  if (other.empty()) return *this;
  if (empty()) return other;
  return RowRange{std::min(first, other.first), std::max(end, other.end)};
}

std::size_t PixelFormat::bytesPerRow(int width) const {
  const std::size_t pad = static_cast<std::size_t>(std::max(8, scanlinePad));
  const std::size_t bits = static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel);
  return (bits + pad - 1) / pad * pad / 8;
}

Result<PixelFormat> pixelFormatOf(const xcb_setup_t* setup, const xcb_screen_t* screen, xcb_visualid_t visual,
                                  const std::string& what) {
  const xcb_visualtype_t* type = nullptr;
  int depth = 0;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && type == nullptr; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == visual) {
        type = v.data;
        depth = d.data->depth;
        break;
      }
    }
  }
  if (type == nullptr) return base::unexpected(Error{what + " has a visual that its screen does not list"});
  PixelFormat format;
  format.bitsPerPixel = bitsPerPixel(setup, depth);
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) format.scanlinePad = it.data->scanline_pad;
  }
  const int bpp = format.bitsPerPixel;
  const bool lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const bool trueColor = type->_class == XCB_VISUAL_CLASS_TRUE_COLOR && lsbFirst;
  auto masks = [type](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return type->red_mask == r && type->green_mask == g && type->blue_mask == b;
  };
  if (trueColor && (depth == 24 || depth == 32) && bpp == 32 && masks(0xff0000, 0xff00, 0xff)) return format;
  if (trueColor && depth == 16 && bpp == 16 && masks(0xf800, 0x7e0, 0x1f)) {
    format.converted = capture_core::SourceLayout::rgb565;
    return format;
  }
  if (trueColor && depth == 30 && bpp == 32 && masks(0x3ff00000, 0xffc00, 0x3ff)) {
    format.converted = capture_core::SourceLayout::xrgb2101010;
    return format;
  }
  return base::unexpected(Error{what + " uses a pixel format that cannot be captured (depth " + std::to_string(depth) +
                                ", " + std::to_string(bpp) + " bits per pixel, " + visualClassName(type->_class) +
                                ", " + (lsbFirst ? "little" : "big") +
                                "-endian); only little-endian TrueColor of depth 16 (5:6:5), 24, 30 (10:10:10) "
                                "or 32 is supported"});
}

Transfer::~Transfer() {
  // A reply nobody waits for would stay queued on the connection for good.
  if (early_) xcb_discard_reply(c_, early_->cookie.sequence);
}

void Transfer::enableShm() {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_shm_id);
  if (ext == nullptr || ext->present == 0) return;
  const auto version =
      waitReply<xcb_shm_query_version_reply_t>(c_, xcb_shm_query_version(c_), xcb_shm_query_version_reply, nullptr);
  useShm_ = version != nullptr;
  shmTakesFds_ = version != nullptr &&
                 (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
}

void Transfer::requestEarly(xcb_drawable_t drawable, int x, int y, double width, double height) {
  if (!(width >= 1 && height >= 1 && width <= 65535 && height <= 65535)) return;
  if (x < -32768 || x > 32767 || y < -32768 || y > 32767) return;
  const auto w = static_cast<std::uint16_t>(width);
  const auto h = static_cast<std::uint16_t>(height);
  early_ = EarlyImage{xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                                    static_cast<std::int16_t>(y), w, h, ~0u),
                      drawable,
                      x,
                      y,
                      w,
                      h};
}

std::optional<PixelView> Transfer::takeEarly(const GrabArea& area, std::size_t bytesPerRow) {
  if (!early_) return std::nullopt;
  const EarlyImage early = *early_;
  early_.reset();
  if (early.drawable != area.drawable || early.x != area.x || early.y != area.y || early.width != area.width ||
      early.height != area.height) {
    xcb_discard_reply(c_, early.cookie.sequence);
    return std::nullopt;
  }
  image_ = waitReply<xcb_get_image_reply_t>(c_, early.cookie, xcb_get_image_reply, nullptr);
  const std::size_t bytes = bytesPerRow * static_cast<std::size_t>(area.height);
  if (!image_ || static_cast<std::size_t>(xcb_get_image_data_length(image_.get())) < bytes) {
    // Refused after all (the window went in between): the caller asks
    // again, which tells why.
    return std::nullopt;
  }
  return PixelView{xcb_get_image_data(image_.get()), area.width, area.height, bytesPerRow};
}

bool Transfer::ensureSegment(std::size_t bytes, std::optional<Error>* failure) {
  if (segment_ && segment_.size() >= bytes) return true;
  segment_ = ShmSegment();
  auto created = ShmSegment::create(c_, bytes);
  if (!created) {
    if (xcb_connection_has_error(c_) != 0) {
      keepFirst(failure, connectionLostError());
    } else {
      useShm_ = false;  // e.g. a server on another host: plain GetImage from now on
    }
    return false;
  }
  segment_ = std::move(*created);
  return true;
}

xcb_shm_seg_t Transfer::attachmentFor(const GrabTarget& target, std::optional<Error>* failure) {
  for (const auto& a : attachments_) {
    if (a.data == target.data) return a.segment.get();
  }
  // xcb closes the descriptor it sends; the frame keeps its own.
  const int fd = ::fcntl(target.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    shmTakesFds_ = false;
    return 0;
  }
  const xcb_shm_seg_t id = xcb_generate_id(c_);
  if (auto f = checkRequest(c_, xcb_shm_attach_fd_checked(c_, id, fd, 0))) {
    if (f->connectionLost()) {
      keepFirst(failure, connectionLostError());
    } else {
      shmTakesFds_ = false;  // the transfer's own segment from now on
    }
    return 0;
  }
  attachments_.push_back(Attachment{target.data, ShmAttachmentOwner(c_, id)});
  return id;
}

Transfer::Outcome Transfer::grab(const GrabArea& area, const GrabTarget* target, xcb_damage_damage_t damage) {
  const auto gx = static_cast<std::int16_t>(area.x);
  const auto gy = static_cast<std::int16_t>(area.y);
  const auto w = static_cast<std::uint16_t>(area.width);
  const auto h = static_cast<std::uint16_t>(area.height);
  const std::size_t bytesPerRow = format_.bytesPerRow(w);
  const std::size_t bytes = bytesPerRow * h;
  if (!native()) target = nullptr;  // the server's pixels are converted first
  frames_.clear();                  // the caller makes its frame from this grab its own way
  Outcome out;
  if (const auto early = takeEarly(area, bytesPerRow)) {
    out.pixels = asBgra(*early);
    if (!out.pixels) out.failure = Error{"cannot convert the X server's pixels"};
    return out;
  }

  // Clear the damage before reading, so that whatever changes during the
  // read shows up as damage for the next frame.
  std::optional<xcb_void_cookie_t> subtract;
  if (damage != 0) subtract = xcb_damage_subtract_checked(c_, damage, XCB_NONE, XCB_NONE);

  std::optional<PixelView> view;
  RequestFailure f;
  // Straight into the target when it is the area's size, row for row.
  const bool direct = target != nullptr && useShm_ && shmTakesFds_ && target->fd >= 0 && target->width == w &&
                      target->height == h && target->bytesPerRow == bytesPerRow;
  const bool ownSegment = useShm_ && ensureSegment(bytes, &out.failure);
  const xcb_shm_seg_t targetSegment = direct && ownSegment ? attachmentFor(*target, &out.failure) : 0;
  if (targetSegment != 0) {
    const auto reply = waitReply<xcb_shm_get_image_reply_t>(
        c_, xcb_shm_get_image(c_, area.drawable, gx, gy, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, targetSegment, 0),
        xcb_shm_get_image_reply, &f);
    if (reply) view = PixelView{target->data, w, h, bytesPerRow};
  } else if (out.failure) {
    // the connection went while making the segment or attaching the target
  } else if (ownSegment) {
    const auto reply = waitReply<xcb_shm_get_image_reply_t>(
        c_, xcb_shm_get_image(c_, area.drawable, gx, gy, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_.id(), 0),
        xcb_shm_get_image_reply, &f);
    if (reply) view = PixelView{segment_.data(), w, h, bytesPerRow};
  } else {
    image_ = waitReply<xcb_get_image_reply_t>(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, area.drawable, gx, gy, w, h, ~0u), xcb_get_image_reply, &f);
    if (image_) {
      if (static_cast<std::size_t>(xcb_get_image_data_length(image_.get())) < bytes) {
        out.failure = Error{"the X server sent an image of an unexpected size"};
      } else {
        view = PixelView{xcb_get_image_data(image_.get()), w, h, bytesPerRow};
      }
    }
  }
  // The reply (or error) above has arrived, so this costs no round trip. A
  // subtract fails only when the damage went with its window, which the
  // window's own events report.
  if (subtract) {
    if (auto sf = checkRequest(c_, *subtract); sf && sf->connectionLost())
      keepFirst(&out.failure, connectionLostError());
  }
  if (out.failure) return out;
  if (!view) {
    if (f.connectionLost()) {
      out.failure = connectionLostError();
    } else {
      out.refusedWith = f.code;
    }
    return out;
  }
  out.pixels = asBgra(*view);
  if (!out.pixels) out.failure = Error{"cannot convert the X server's pixels"};
  return out;
}

bool Transfer::scalesInBands(const GrabArea& area, const ScaledTarget& frame) const {
  return useShm_ && native() && !early_ && area.width > 0 && area.height > 0 && frame.width > 0 && frame.height > 0 &&
         frame.width * 2 <= area.width && frame.height * 2 <= area.height;
}

RowRange Transfer::rowsToScale(const ScaledTarget& frame, int sourceHeight,
                               const std::optional<RowRange>& changed) const {
  const RowRange all{0, frame.height};
  if (!changed) return all;
  const auto record = std::find_if(frames_.begin(), frames_.end(), [&](const FrameRecord& r) {
    return r.data == frame.data && r.bytesPerRow == frame.bytesPerRow && r.width == frame.width &&
           r.height == frame.height;
  });
  if (record == frames_.end()) return all;
  // Every grab after the frame's own must be remembered.
  RowRange source = *changed;
  std::uint64_t next = record->generation + 1;
  for (const Change& c : changes_) {
    if (c.generation < next) continue;
    if (c.generation > next) return all;
    source = source.united(c.rows);
    ++next;
  }
  if (next != generation_ + 1) return all;
  const RowRange rows = frameRowsMadeFrom(source, sourceHeight, frame.height).united(record->drawnOver);
  // A large change goes band by band, the server copying the next band
  // while this thread scales one.
  return rows.count() * 2 <= frame.height ? rows : all;
}

void Transfer::remember(const ScaledTarget& frame, std::optional<RowRange> changed, int sourceHeight) {
  ++generation_;
  changes_.push_back(Change{generation_, changed ? *changed : RowRange{0, sourceHeight}});
  if (changes_.size() > kGrabsRemembered) changes_.erase(changes_.begin());
  forget(frame.data);
  frames_.push_back(FrameRecord{frame.data, frame.bytesPerRow, frame.width, frame.height, generation_, {}});
  if (frames_.size() > kFramesRemembered) frames_.erase(frames_.begin());
}

void Transfer::forget(const std::uint8_t* frame) {
  std::erase_if(frames_, [&](const FrameRecord& r) { return r.data == frame; });
}

void Transfer::drewOver(const std::uint8_t* frame, RowRange rows) {
  for (FrameRecord& r : frames_) {
    if (r.data == frame) r.drawnOver = r.drawnOver.united(rows);
  }
}

Transfer::Outcome Transfer::grabScaled(const GrabArea& area, const ScaledTarget& frame, xcb_damage_damage_t damage,
                                       std::optional<RowRange> changed) {
  Outcome out;
  const int w = area.width;
  const int h = area.height;
  const std::size_t bytesPerRow = format_.bytesPerRow(w);
  const RowRange rows = rowsToScale(frame, h, changed);
  // Whatever happens below, the frame holds no earlier image any more.
  forget(frame.data);
  rowsLastScaled_ = rows.count();
  if (rows.empty()) {
    // The frame holds the area as it is. The damage is cleared all the
    // same, so that whatever changes next is told again; unchecked: there is
    // no reply for a check to wait with.
    if (damage != 0) xcb_damage_subtract(c_, damage, XCB_NONE, XCB_NONE);
    xcb_flush(c_);
    remember(frame, changed, h);
    out.pixels = PixelView{frame.data, frame.width, frame.height, frame.bytesPerRow};
    return out;
  }
  // Frame rows per band: as many as a slot's share of the memory holds,
  // less the scale's margin of source rows; at least two (a 2:1 box's pair).
  const auto slotSourceRows = static_cast<std::int64_t>(kBandMemory / kBandSlots / bytesPerRow);
  const int rowsPerBand =
      static_cast<int>(std::clamp<std::int64_t>((slotSourceRows - 6) * frame.height / h, 2, std::max(2, frame.height)));
  const int bands = (rows.count() + rowsPerBand - 1) / rowsPerBand;
  auto firstOf = [&](int band) { return rows.first + band * rowsPerBand; };
  auto rowsOf = [&](int band) { return std::min(rowsPerBand, rows.end - firstOf(band)); };
  auto spanOf = [&](int band) { return capture_core::sourceRowsOf(h, frame.height, firstOf(band), rowsOf(band)); };
  int slotRows = 0;
  for (int b = 0; b < bands; ++b) slotRows = std::max(slotRows, spanOf(b).count);
  const std::size_t slotBytes = bytesPerRow * static_cast<std::size_t>(slotRows);
  const int slots = std::min(kBandSlots, bands);
  if (!ensureSegment(slotBytes * static_cast<std::size_t>(slots), &out.failure)) return out;

  std::optional<xcb_void_cookie_t> subtract;
  if (damage != 0) subtract = xcb_damage_subtract_checked(c_, damage, XCB_NONE, XCB_NONE);
  std::vector<xcb_shm_get_image_cookie_t> pending(static_cast<std::size_t>(slots));
  auto slotOf = [&](int band) { return static_cast<std::size_t>(band % slots); };
  auto request = [&](int band) {
    const capture_core::RowSpan span = spanOf(band);
    pending[slotOf(band)] = xcb_shm_get_image(
        c_, area.drawable, static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y + span.first),
        static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(span.count), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
        segment_.id(), static_cast<std::uint32_t>(slotBytes * slotOf(band)));
    // Sent now, not with the next wait: the server has it while this thread
    // scales.
    xcb_flush(c_);
  };
  int sent = 0;
  for (; sent < slots; ++sent) request(sent);
  RequestFailure f;
  int b = 0;
  for (; b < bands; ++b) {
    if (!waitReply<xcb_shm_get_image_reply_t>(c_, pending[slotOf(b)], xcb_shm_get_image_reply, &f)) break;
    const capture_core::RowSpan span = spanOf(b);
    const PixelView band{segment_.data() + slotBytes * slotOf(b), w, span.count, bytesPerRow};
    if (!capture_core::scaleBandIntoOpaque(band, span, h, frame.data, frame.bytesPerRow, frame.width, frame.height,
                                           firstOf(b), rowsOf(b), frame.opaque)) {
      out.scaleRefused = true;
      break;
    }
    // Its slot is free again: the band after the ones in flight goes there.
    if (sent < bands) request(sent++);
  }
  for (int later = b + 1; later < sent; ++later) xcb_discard_reply(c_, pending[slotOf(later)].sequence);
  // A later reply (or error) has arrived, so this costs no round trip.
  if (subtract) {
    if (auto sf = checkRequest(c_, *subtract); sf && sf->connectionLost())
      keepFirst(&out.failure, connectionLostError());
  }
  if (out.failure || out.scaleRefused) return out;
  if (b < bands) {
    if (f.connectionLost()) {
      out.failure = connectionLostError();
    } else {
      out.refusedWith = f.code;
    }
    return out;
  }
  remember(frame, changed, h);
  out.pixels = PixelView{frame.data, frame.width, frame.height, frame.bytesPerRow};
  return out;
}

std::optional<PixelView> Transfer::asBgra(const PixelView& grabbed) {
  if (native()) return grabbed;
  const std::size_t bytesPerRow = static_cast<std::size_t>(grabbed.width) * 4;
  converted_.resize(bytesPerRow * static_cast<std::size_t>(grabbed.height));
  if (!capture_core::convertToBgra(*format_.converted, grabbed.data, grabbed.bytesPerRow, converted_.data(),
                                   bytesPerRow, grabbed.width, grabbed.height)) {
    return std::nullopt;
  }
  return PixelView{converted_.data(), grabbed.width, grabbed.height, bytesPerRow};
}

}  // namespace vesk::platform::x11
