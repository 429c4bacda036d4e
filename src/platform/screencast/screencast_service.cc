/*
 * Lists what a desktop session can share, as monitors and picker entries, and turns a chosen entry
 * into a stream or a still image. An entry becomes a CastFilter whose kind settles the later path:
 * a monitor goes to the gnome code by its connector name, a pick goes to the portal code. Filters
 * of another type are refused when they are used, not when they are made. Enumeration and stills
 * run as posted jobs that carry copies of what they need instead of the service itself.
 */
#include "platform/screencast/screencast_service.h"

#include <algorithm>
#include <utility>

#include "platform/capture_core/display_id.h"
#include "platform/capture_core/refused_stream.h"
#include "platform/dbus/session_bus.h"
#include "platform/gnome/monitor_stream.h"
#include "platform/gnome/mutter_screencast.h"
#include "platform/portal/picked_stream.h"
#include "platform/portal/portal_screencast.h"

namespace vesk::platform::screencast {

namespace {

using dbus::BusConnection;
using portal::PortalSource;

constexpr std::chrono::milliseconds kBusTimeout{3000};
// Bounds the portal query in mutter mode, where the answer adds no more than the window picker and
// the monitor list should not wait long for it.
constexpr std::chrono::milliseconds kPortalTimeout{1000};
// Stand in where no real size is known: for the portal's display entry, and for the window entry
// when no monitor was read.
constexpr std::int64_t kPickedDisplayWidth = 1920;
constexpr std::int64_t kPickedDisplayHeight = 1080;

const char kForeignFilter[] = "the content filter does not belong to the screen-cast capture service";

gnome::MutterAddress mutterAddress(const SessionAddresses& addresses) {
  return gnome::MutterAddress{addresses.busAddress, addresses.pipewireSocket};
}

// The entry that opens the portal's window picker.
std::shared_ptr<const Window> pickerWindow(std::int64_t width, std::int64_t height) {
  auto w = std::make_shared<Window>();
  // makeWindowFilter recognises the picker by this id alone; the title plays no part.
  w->windowID = kPickerId;
  w->windowLayer = 0;
  w->isOnScreen = true;
  w->frame = Rect{0, 0, static_cast<double>(width), static_cast<double>(height)};
  w->title = kPickerWindowTitle;
  return w;
}

// Opens a bus connection of its own for each call. A failure to connect, or to read the monitors
// in mutter mode, ends the whole listing, even if the portal could still offer its window picker.
Result<std::shared_ptr<const ShareableContent>> enumerate(const SessionAddresses& addresses,
                                                          ScreenCastService::Mode mode) {
  auto bus = BusConnection::open(addresses.busAddress, kBusTimeout);
  if (!bus) return base::unexpected(bus.error());
  auto content = std::make_shared<ShareableContent>();
  std::int64_t width = kPickedDisplayWidth;
  std::int64_t height = kPickedDisplayHeight;
  if (mode == ScreenCastService::Mode::mutter) {
    auto monitors = gnome::readMonitors(**bus, kBusTimeout);
    if (!monitors) return base::unexpected(monitors.error());
    // front() on an empty list is undefined, so without monitors the window entry keeps 1920x1080.
    // With a first monitor of 2560x1440 it gets that size.
    if (!monitors->empty()) {
      width = monitors->front().width;
      height = monitors->front().height;
    }
    for (auto& m : *monitors) {
      auto d = std::make_shared<CastDisplay>();
      // Must come before the connector is moved out of m below, or the id would be made from a
      // moved-from name.
      d->displayID = capture_core::displayIdForOutputName(m.connector);
      d->width = m.width;
      d->height = m.height;
      d->connector = std::move(m.connector);
      content->displays.push_back(std::move(d));
    }
  }
  const auto types =
      portal::portalSourceTypes(**bus, mode == ScreenCastService::Mode::portal ? kBusTimeout : kPortalTimeout);
  if (!types) {
    // Without the portal mutter's monitors are still there; a portal desktop has nothing.
    if (mode == ScreenCastService::Mode::portal) return base::unexpected(types.error());
    return std::shared_ptr<const ShareableContent>(std::move(content));
  }
  // The answer is a bit mask of source types. Mutter mode skips this entry because its monitors
  // are already listed one by one.
  if (mode == ScreenCastService::Mode::portal && (*types & static_cast<std::uint32_t>(PortalSource::monitor)) != 0) {
    auto d = std::make_shared<CastDisplay>();
    d->displayID = kPickerId;
    d->width = kPickedDisplayWidth;
    d->height = kPickedDisplayHeight;
    content->displays.push_back(std::move(d));
  }
  if ((*types & static_cast<std::uint32_t>(PortalSource::window)) != 0) {
    content->windows.push_back(pickerWindow(width, height));
  }
  return std::shared_ptr<const ShareableContent>(std::move(content));
}

}  // namespace

ScreenCastService::ScreenCastService(SessionAddresses addresses, Mode mode,
                                     std::shared_ptr<const capture_core::AudioSource> audio)
    : addresses_(std::move(addresses)), mode_(mode), audio_(std::move(audio)) {}

ScreenCastService::~ScreenCastService() = default;

bool ScreenCastService::preflightScreenCaptureAccess() { return true; }

bool ScreenCastService::requestScreenCaptureAccess() { return true; }

// Both flags are ignored. The completion is called inside the posted job, with the error if the
// listing failed.
void ScreenCastService::getShareableContent(
    bool, bool, std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) {
  enumerationThread_.post([addresses = addresses_, mode = mode_, completion = std::move(completion)] {
    completion(enumerate(addresses, mode));
  });
}

std::shared_ptr<ContentFilter> ScreenCastService::makeDisplayFilter(const std::shared_ptr<const Display>& display,
                                                                    std::span<const std::shared_ptr<const Window>>) {
  auto filter = std::make_shared<CastFilter>();
  // The cast gives null for a null display and for a display of another type; the latter has just
  // its base part copied, which leaves the connector empty.
  if (const auto* g = dynamic_cast<const CastDisplay*>(display.get())) {
    filter->display = *g;
  } else if (display) {
    static_cast<Display&>(filter->display) = *display;
  }
  // Without a connector it is the portal's picker (only the portal mode lists one).
  if (filter->display.connector.empty() && mode_ == Mode::portal) filter->kind = CastFilter::Kind::pickedMonitor;
  return filter;
}

std::shared_ptr<ContentFilter> ScreenCastService::makeWindowFilter(const std::shared_ptr<const Window>& window) {
  // The plain ContentFilter is no CastFilter, so the casts in makeStream and captureImage turn it
  // down with kForeignFilter.
  if (!window || window->windowID != kPickerId) return std::make_shared<ContentFilter>();
  auto filter = std::make_shared<CastFilter>();
  filter->kind = CastFilter::Kind::pickedWindow;
  return filter;
}

std::shared_ptr<StreamConfiguration> ScreenCastService::makeStreamConfiguration() {
  return std::make_shared<StreamConfiguration>();
}

std::shared_ptr<Stream> ScreenCastService::makeStream(std::shared_ptr<ContentFilter> filter,
                                                      const StreamConfiguration& configuration,
                                                      std::shared_ptr<StreamDelegate> delegate) {
  auto cast = std::dynamic_pointer_cast<const CastFilter>(std::move(filter));
  if (!cast) return std::make_shared<capture_core::RefusedStream>(kForeignFilter);
  if (cast->kind == CastFilter::Kind::monitor) {
    return gnome::makeMonitorStream(mutterAddress(addresses_), cast->display.connector, configuration.settings(),
                                    std::move(delegate), audio_);
  }
  portal::PickRequest pick;
  pick.busAddress = addresses_.busAddress;
  pick.stateDirectory = addresses_.stateDirectory;
  pick.kind = cast->kind == CastFilter::Kind::pickedWindow ? portal::PickKind::window : portal::PickKind::monitor;
  // Gives "window:1" or "display:1". Both pickers share kPickerId, so the prefix is what keeps a
  // remembered window from being used for a monitor.
  pick.tokenKey =
      std::string(pick.kind == portal::PickKind::window ? "window:" : "display:") + std::to_string(kPickerId);
  return portal::makePickedStream(std::move(pick), configuration.settings(), std::move(delegate), audio_);
}

bool ScreenCastService::supportsStillImages() { return true; }

void ScreenCastService::captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                     std::function<void(Result<std::shared_ptr<const Image>>)> completion) {
  // Refusals call the completion on the caller's thread before this returns; a monitor's result
  // arrives from the posted job.
  auto cast = std::dynamic_pointer_cast<const CastFilter>(std::move(filter));
  if (!cast) {
    completion(base::unexpected(Error{kForeignFilter}));
    return;
  }
  if (cast->kind != CastFilter::Kind::monitor) {
    completion(base::unexpected(Error{"the system's picker has no picture before the user picks"}));
    return;
  }
  // The job owns its settings and shares the filter, so the caller may change or drop the
  // configuration once this returns.
  stillImageThreads_.post([addresses = addresses_, cast = std::move(cast), settings = configuration.settings(),
                           lock = stillContextLock_, completion = std::move(completion)] {
    completion(gnome::captureMonitorStill(mutterAddress(addresses), cast->display.connector, settings, *lock));
  });
}

}  // namespace vesk::platform::screencast
