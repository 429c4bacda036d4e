/*
 * Opens a display or window source and carries the state shared by both kinds through each grab.
 * startTransfer sets up shared memory and Damage once. After that, damage events widen the changed
 * row range, and a grab clears the change state, runs the transfer and hands the outcome to
 * settle. settle returns pixels, or puts the state back so that a later grab can retry, or records
 * a lasting failure.
 */
#include "platform/x11/capture_grabber.h"

#include <algorithm>
#include <utility>

#include "platform/x11/display_source.h"
#include "platform/x11/window_source.h"

namespace vesk::platform::x11 {

Result<std::unique_ptr<Grabber>> Grabber::open(const Connection& connection, const X11ContentFilter& filter,
                                               const GrabberOptions& options) {
  if (filter.kind == X11ContentFilter::Kind::window) return WindowSource::open(connection, filter.window, options);
  return DisplaySource::open(connection, filter.display, options);
}

void Grabber::requestEarlyImage(xcb_drawable_t drawable, int x, int y, double width, double height) {
  if (!watch_) transfer_.requestEarly(drawable, x, y, width, height);
}

std::optional<RequestFailure> Grabber::startTransfer(const GrabberOptions& options, xcb_drawable_t drawable,
                                                     xcb_damage_report_level_t level) {
  if (options.useShm) transfer_.enableShm();
  if (!options.trackChanges) return std::nullopt;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_damage_id);
  if (ext == nullptr || ext->present == 0) return std::nullopt;
  // Damage, like XFixes, needs the client's version before anything else.
  const auto version = waitReply<xcb_damage_query_version_reply_t>(c_, xcb_damage_query_version(c_, 1, 1),
                                                                   xcb_damage_query_version_reply, nullptr);
  // Carrying on without Damage is not an error: damage_ stays empty, so changed() keeps answering
  // true and the source still gets grabbed.
  if (!version) return std::nullopt;
  const xcb_damage_damage_t id = xcb_generate_id(c_);
  if (auto failure = checkRequest(c_, xcb_damage_create_checked(c_, id, drawable, level))) return failure;
  // Ownership starts only after the server accepted the create, so a refused id is never held as a
  // live Damage.
  damage_ = DamageOwner(c_, id);
  damageFirstEvent_ = ext->first_event;
  return std::nullopt;
}

const xcb_damage_notify_event_t* Grabber::ourDamage(const xcb_generic_event_t& event) const {
  // The mask drops the top bit, which X sets on events sent by another client through SendEvent.
  if (!damage_ || (event.response_type & 0x7f) != damageFirstEvent_ + XCB_DAMAGE_NOTIFY) return nullptr;
  const auto* e = reinterpret_cast<const xcb_damage_notify_event_t*>(&event);
  return e->damage == damage_.get() ? e : nullptr;
}

// An unknown range stays unknown, since adding rows to it would hide earlier changes. With an area
// 1080 rows high, damage on -5 to 1100 is clipped to 0 to 1080.
void Grabber::damagedRows(int first, int end) {
  if (!changedRows_) return;
  *changedRows_ = changedRows_->united(RowRange{std::max(first, 0), std::min(end, areaRect().height)});
}

std::optional<PixelView> Grabber::grabArea(const GrabArea& area, const Target* target) {
  // Cleared before the transfer so that settle can set it again when the grab is refused.
  changed_ = false;
  changedRows_.reset();  // the next scaled grab takes every row
  return settle(transfer_.grab(area, target, damage_.get()), nullptr);
}

std::optional<PixelView> Grabber::settle(Transfer::Outcome outcome, bool* scaleRefused) {
  if (outcome.failure) {
    changedRows_.reset();
    fail(std::move(*outcome.failure));
    return std::nullopt;
  }
  if (outcome.refusedWith || outcome.scaleRefused) {
    changed_ = true;  // nothing was taken: the next frame time tries again
    changedRows_.reset();
    if (outcome.refusedWith) refused(RequestFailure{*outcome.refusedWith});
    if (outcome.scaleRefused && scaleRefused != nullptr) *scaleRefused = true;
    return std::nullopt;
  }
  return outcome.pixels;
}

bool Grabber::scalesInBands(const Transfer::ScaledTarget& frame) const {
  const auto area = bandedArea();
  return area && transfer_.scalesInBands(*area, frame);
}

std::optional<PixelView> Grabber::grabScaled(const Transfer::ScaledTarget& frame, bool* scaleRefused) {
  const auto area = bandedArea();
  if (!area) return std::nullopt;
  changed_ = false;
  // Copied before the member is reset below, because the transfer needs the rows damaged since the
  // previous grab.
  const std::optional<RowRange> changed = changedRows_;
  // Damage from now on is what differs from this grab.
  changedRows_ = damage_ ? std::optional<RowRange>(RowRange{}) : std::nullopt;
  return settle(transfer_.grabScaled(*area, frame, damage_.get(), changed), scaleRefused);
}

void Grabber::fail(Error error) {
  // Later errors are often consequences of the first, so the first is kept.
  if (!failure_) failure_ = std::move(error);
}

}  // namespace vesk::platform::x11
