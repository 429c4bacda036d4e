/*
 * Lists what can be captured over the session bus, turns the chosen display or window into a
 * filter, and hands that filter to the stream engine or the still path. A listing asks mutter for
 * its monitors in mutter mode, then asks the portal which source kinds it offers; entries that the
 * system's picker fills in carry kPickerId. The kind set on a filter later decides whether a still
 * is possible. Listings and stills run on the service's task threads with their own copies of what
 * they use, so their completions arrive there, while a still refused early completes on the
 * caller's thread.
 */
#include "platform/pipewire/gnome_capture_service.h"

#include <algorithm>
#include <utility>

#include "platform/capture_core/display_id.h"
#include "platform/capture_core/refused_stream.h"
#include "platform/pipewire/cast_stream.h"
#include "platform/pipewire/mutter_screencast.h"
#include "platform/pipewire/portal_screencast.h"
#include "platform/pipewire/session_bus.h"

namespace vesk::platform::pipewire {

namespace {

// Given to each step separately, not to a listing as a whole: opening the bus and reading the
// monitors may each use up to three seconds.
constexpr std::chrono::milliseconds kBusTimeout{3000};
// Shorter than kBusTimeout because in mutter mode the portal only adds the picker window, and the
// monitors already read would otherwise wait on it.
constexpr std::chrono::milliseconds kPortalTimeout{1000};
// Stated size for picker entries, since nothing is known about the real one before the user picks.
// The picker window also gets it in mutter mode when no monitor was reported.
constexpr std::int64_t kPickedDisplayWidth = 1920;
constexpr std::int64_t kPickedDisplayHeight = 1080;

const char kForeignFilter[] = "the content filter does not belong to the GNOME capture service";

// The entry that opens the portal's window picker.
std::shared_ptr<const Window> pickerWindow(std::int64_t width, std::int64_t height) {
  auto w = std::make_shared<Window>();
  w->windowID = kPickerId;
  w->windowLayer = 0;
  w->isOnScreen = true;
  w->frame = Rect{0, 0, static_cast<double>(width), static_cast<double>(height)};
  w->title = kPickerWindowTitle;
  return w;
}

// Fails when the bus cannot be opened, when mutter's monitors cannot be read in mutter mode, or
// when the portal does not answer in portal mode. An empty monitor list is no failure.
Result<std::shared_ptr<const ShareableContent>> enumerate(const SessionAddresses& addresses,
                                                          GnomeCaptureService::Mode mode) {
  auto bus = BusConnection::open(addresses.busAddress, kBusTimeout);
  if (!bus) return base::unexpected(bus.error());
  auto content = std::make_shared<ShareableContent>();
  std::int64_t width = kPickedDisplayWidth;
  std::int64_t height = kPickedDisplayHeight;
  if (mode == GnomeCaptureService::Mode::mutter) {
    auto monitors = readMonitors(**bus, kBusTimeout);
    if (!monitors) return base::unexpected(monitors.error());
    if (!monitors->empty()) {
      width = monitors->front().width;
      height = monitors->front().height;
    }
    for (auto& m : *monitors) {
      auto d = std::make_shared<GnomeDisplay>();
      // The ID is derived from the connector, so this has to come before the connector is moved
      // into the display further down.
      d->displayID = capture_core::displayIdForOutputName(m.connector);
      d->width = m.width;
      d->height = m.height;
      d->connector = std::move(m.connector);
      content->displays.push_back(std::move(d));
    }
  }
  const auto types = portalSourceTypes(**bus, mode == GnomeCaptureService::Mode::portal ? kBusTimeout : kPortalTimeout);
  if (!types) {
    // Without the portal mutter's monitors are still there; a portal desktop has nothing.
    if (mode == GnomeCaptureService::Mode::portal) return base::unexpected(types.error());
    return std::shared_ptr<const ShareableContent>(std::move(content));
  }
  // The answer is a bit mask, so each source kind is tested on its own. Only portal mode lists a
  // picked monitor; in mutter mode the real monitors are in the list already.
  if (mode == GnomeCaptureService::Mode::portal && (*types & static_cast<std::uint32_t>(PortalSource::monitor)) != 0) {
    auto d = std::make_shared<GnomeDisplay>();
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

// The timeout covers both steps together: with 1000 ms, an open that takes 300 ms leaves 700 ms
// for the question. If the open used everything, 1 ms remains, so the second call is not given a
// zero or negative wait.
std::optional<std::string> probePortal(const std::string& busAddress, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto bus = BusConnection::open(busAddress, timeout);
  if (!bus) return "the ScreenCast portal: " + bus.error().localizedDescription;
  const auto left = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  auto types = portalSourceTypes(**bus, left);
  if (!types) return types.error().localizedDescription;
  // The portal answered, but with no source kind set, so there is nothing to pick; that counts as
  // a reason too.
  if (*types == 0) return std::string("the ScreenCast portal shares nothing here");
  return std::nullopt;
}

// Shares one deadline between opening the bus and asking, as probePortal does.
std::optional<std::string> probeMutter(const std::string& busAddress, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto bus = BusConnection::open(busAddress, timeout);
  if (!bus) return "GNOME: " + bus.error().localizedDescription;
  const auto left = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (auto missing = screenCastMissing(**bus, left)) return "GNOME: " + *missing;
  return std::nullopt;
}

GnomeCaptureService::GnomeCaptureService(SessionAddresses addresses, Mode mode,
                                         std::shared_ptr<const capture_core::AudioSource> audio)
    : addresses_(std::move(addresses)), mode_(mode), audio_(std::move(audio)) {}

GnomeCaptureService::~GnomeCaptureService() = default;

bool GnomeCaptureService::preflightScreenCaptureAccess() { return true; }

bool GnomeCaptureService::requestScreenCaptureAccess() { return true; }

void GnomeCaptureService::getShareableContent(
    bool, bool, std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) {
  // Captures copies rather than the service itself, so the task reads no member while it runs.
  // Both window flags are ignored.
  enumerationThread_.post([addresses = addresses_, mode = mode_, completion = std::move(completion)] {
    completion(enumerate(addresses, mode));
  });
}

std::shared_ptr<ContentFilter> GnomeCaptureService::makeDisplayFilter(const std::shared_ptr<const Display>& display,
                                                                      std::span<const std::shared_ptr<const Window>>) {
  auto filter = std::make_shared<GnomeContentFilter>();
  if (const auto* g = dynamic_cast<const GnomeDisplay*>(display.get())) {
    filter->display = *g;
  } else if (display) {
    // Assigns only the Display part, so the connector stays empty; in portal mode that makes the
    // filter a picked monitor below. A null display leaves the filter's display at its defaults
    // and ends up the same way.
    static_cast<Display&>(filter->display) = *display;
  }
  // Without a connector it is the portal's picker (only the portal mode lists one).
  if (filter->display.connector.empty() && mode_ == Mode::portal)
    filter->kind = GnomeContentFilter::Kind::pickedMonitor;
  return filter;
}

std::shared_ptr<ContentFilter> GnomeCaptureService::makeWindowFilter(const std::shared_ptr<const Window>& window) {
  // A plain ContentFilter is not a GnomeContentFilter, so the refusal comes later: makeStream and
  // captureImage both turn it down by its type.
  if (!window || window->windowID != kPickerId) return std::make_shared<ContentFilter>();
  auto filter = std::make_shared<GnomeContentFilter>();
  filter->kind = GnomeContentFilter::Kind::pickedWindow;
  return filter;
}

std::shared_ptr<StreamConfiguration> GnomeCaptureService::makeStreamConfiguration() {
  return std::make_shared<StreamConfiguration>();
}

std::shared_ptr<Stream> GnomeCaptureService::makeStream(std::shared_ptr<ContentFilter> filter,
                                                        const StreamConfiguration& configuration,
                                                        std::shared_ptr<StreamDelegate> delegate) {
  auto gnome = std::dynamic_pointer_cast<const GnomeContentFilter>(std::move(filter));
  // The caller still gets a stream object rather than null, so a wrong filter shows up through the
  // stream and not as a missing one.
  if (!gnome) return std::make_shared<capture_core::RefusedStream>(kForeignFilter);
  return makeGnomeStream(addresses_, std::move(gnome), configuration.settings(), std::move(delegate), audio_);
}

bool GnomeCaptureService::supportsStillImages() { return true; }

void GnomeCaptureService::captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                       std::function<void(Result<std::shared_ptr<const Image>>)> completion) {
  auto gnome = std::dynamic_pointer_cast<const GnomeContentFilter>(std::move(filter));
  if (!gnome) {
    completion(base::unexpected(Error{kForeignFilter}));
    return;
  }
  // Picked monitors and windows have no node until the user has chosen in the dialog, so only a
  // filter for a named monitor goes on to a thread.
  if (gnome->kind != GnomeContentFilter::Kind::monitor) {
    completion(base::unexpected(Error{"the system's picker has no picture before the user picks"}));
    return;
  }
  // Every still of this service is given the same lock, because several may run at once on these
  // threads. The filter is kept alive by the task's own shared pointer.
  stillImageThreads_.post(
      [addresses = addresses_, gnome = std::move(gnome), settings = configuration.settings(), lock = stillContextLock_,
       completion = std::move(completion)] { completion(captureGnomeStill(addresses, *gnome, settings, *lock)); });
}

}  // namespace vesk::platform::pipewire
