/*
 * Answers the capture service's calls for KWin: it lists outputs and windows, turns a listed one
 * into a filter carrying only its identity, and passes such filters to the stream engine or the
 * still capture. Listing and stills run as posted jobs that open their own KWin connection, so
 * this class holds none between calls. The name or uuid put into a listed object is what a filter
 * copies and a capture later looks up. A filter's dynamic type decides whether makeStream and
 * captureImage accept it.
 */
#include "platform/kde/kde_capture_service.h"

#include <utility>

#include "platform/capture_core/display_id.h"
#include "platform/capture_core/refused_stream.h"
#include "platform/kde/kde_stream.h"
#include "platform/kde/kwin_connection.h"

namespace vesk::platform::kde {

namespace {

// One budget for the whole listing: KWinConnection::open makes a deadline of it that connecting
// and both round trips share.
constexpr std::chrono::milliseconds kEnumerationTimeout{3000};

const char kForeignFilter[] = "the content filter does not belong to the KDE capture service";

// The connection lives only for this call and owns the PlasmaWindow entries, so what the caller
// needs is copied into the content.
Result<std::shared_ptr<const ShareableContent>> enumerate(const KdeSettings& settings, bool onScreenWindowsOnly) {
  auto kwin = KWinConnection::open(settings.compositor, kEnumerationTimeout, true);
  if (!kwin) return base::unexpected(kwin.error());
  auto content = std::make_shared<ShareableContent>();
  for (const auto& o : (*kwin)->connection().outputs()) {
    // The name is how a filter finds its output again, so an output without one could not be
    // captured later.
    if (o->removed || o->name.empty()) continue;
    auto d = std::make_shared<KdeDisplay>();
    d->displayID = capture_core::displayIdForOutputName(o->name);
    d->width = o->pointWidth();
    d->height = o->pointHeight();
    d->name = o->name;
    content->displays.push_back(std::move(d));
  }
  for (const PlasmaWindow* p : (*kwin)->windows()) {
    // Only the minimised state counts; the window's virtual desktop plays no part, as its events
    // are ignored.
    const bool onScreen = !p->minimized();
    if (onScreenWindowsOnly && !onScreen) continue;
    auto w = std::make_shared<KdeWindow>();
    w->windowID = windowIdForUuid(p->uuid);
    w->windowLayer = 0;
    w->isOnScreen = onScreen;
    // The casts are explicit because brace initialisation rejects a narrowing conversion from
    // integer to double.
    w->frame = Rect{static_cast<double>(p->x), static_cast<double>(p->y), static_cast<double>(p->width),
                    static_cast<double>(p->height)};
    if (!p->appId.empty()) w->owningApplication = RunningApplication{p->appId, p->appId};
    if (!p->title.empty()) w->title = p->title;
    w->uuid = p->uuid;
    content->windows.push_back(std::move(w));
  }
  return std::shared_ptr<const ShareableContent>(std::move(content));
}

}  // namespace

std::optional<std::string> probeKWin(const wayland_client::CompositorAddress& address,
                                     std::chrono::milliseconds timeout) {
  if (address.display.empty()) return std::string();
  auto connection = wayland_client::Connection::open(address, timeout);
  if (!connection) return std::string();  // the wlroots probe before this one tells why
  // Passes on three outcomes: nothing for a usable KWin, an empty string for another compositor, a
  // text for a KWin lacking something needed.
  return missingKWinGlobals(**connection);
}

KdeCaptureService::KdeCaptureService(KdeSettings settings, std::shared_ptr<const capture_core::AudioSource> audio)
    : settings_(std::move(settings)), audio_(std::move(audio)) {}

KdeCaptureService::~KdeCaptureService() = default;

bool KdeCaptureService::preflightScreenCaptureAccess() { return true; }

bool KdeCaptureService::requestScreenCaptureAccess() { return true; }

// The completion runs on the enumeration thread, also on failure. The job copies the settings and
// does not use `this`.
void KdeCaptureService::getShareableContent(
    bool, bool onScreenWindowsOnly, std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) {
  enumerationThread_.post([settings = settings_, onScreenWindowsOnly, completion = std::move(completion)] {
    completion(enumerate(settings, onScreenWindowsOnly));
  });
}

std::shared_ptr<ContentFilter> KdeCaptureService::makeDisplayFilter(const std::shared_ptr<const Display>& display,
                                                                    std::span<const std::shared_ptr<const Window>>) {
  auto filter = std::make_shared<KdeContentFilter>();
  filter->kind = KdeContentFilter::Kind::display;
  // Any other display, or null, leaves outputName empty; the filter still has the accepted type,
  // so the outcome rests on the lookup by name.
  if (const auto* k = dynamic_cast<const KdeDisplay*>(display.get())) filter->outputName = k->name;
  return filter;
}

std::shared_ptr<ContentFilter> KdeCaptureService::makeWindowFilter(const std::shared_ptr<const Window>& window) {
  const auto* k = dynamic_cast<const KdeWindow*>(window.get());
  // A plain ContentFilter fails the cast in makeStream and captureImage, which then report
  // kForeignFilter. A null window ends here too.
  if (k == nullptr) return std::make_shared<ContentFilter>();
  auto filter = std::make_shared<KdeContentFilter>();
  filter->kind = KdeContentFilter::Kind::window;
  filter->windowUuid = k->uuid;
  filter->windowID = k->windowID;
  return filter;
}

std::shared_ptr<StreamConfiguration> KdeCaptureService::makeStreamConfiguration() {
  return std::make_shared<StreamConfiguration>();
}

std::shared_ptr<Stream> KdeCaptureService::makeStream(std::shared_ptr<ContentFilter> filter,
                                                      const StreamConfiguration& configuration,
                                                      std::shared_ptr<StreamDelegate> delegate) {
  auto kde = std::dynamic_pointer_cast<const KdeContentFilter>(std::move(filter));
  if (!kde) return std::make_shared<capture_core::RefusedStream>(kForeignFilter);
  return makeKdeStream(settings_, std::move(kde), configuration.settings(), std::move(delegate), audio_);
}

bool KdeCaptureService::supportsStillImages() { return true; }

void KdeCaptureService::captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                     std::function<void(Result<std::shared_ptr<const Image>>)> completion) {
  auto kde = std::dynamic_pointer_cast<const KdeContentFilter>(std::move(filter));
  if (!kde) {
    // Here the completion runs on the caller's thread, before captureImage returns; otherwise it
    // runs on a still image thread.
    completion(base::unexpected(Error{kForeignFilter}));
    return;
  }
  // The job may run after this call has returned, so it owns all it uses. The lock is the same one
  // for all stills of this service.
  stillImageThreads_.post(
      [settings = settings_, kde = std::move(kde), configuration = configuration.settings(), lock = stillContextLock_,
       completion = std::move(completion)] { completion(captureKdeStill(settings, *kde, configuration, *lock)); });
}

}  // namespace vesk::platform::kde
