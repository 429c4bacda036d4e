/*
 * Serves displays, windows, still images and streams from a Wayland compositor. Listing content
 * and taking stills each run on a thread of their own with a connection of their own, held in
 * Enumerator and Stills; the posted jobs share ownership of these and do not touch the service
 * itself. captureImage queues a request in Stills and then posts runBatch, which drains the whole
 * queue at once. Streams are not run here: makeStream passes the filter and settings on to
 * makeWaylandStream.
 */
#include "platform/wayland/wayland_capture_service.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture_core/refused_stream.h"
#include "platform/wayland/sway_ipc.h"
#include "platform/wayland/wayland_stream.h"
#include "platform/wayland/wayland_types.h"
#include "platform/wayland_client/wayland_connection.h"

namespace vesk::platform::wayland {

using wayland_client::Connection;
using wayland_client::displayIdForOutputName;
using wayland_client::noScreencopyError;

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{3000};
constexpr std::chrono::milliseconds kRefreshTimeout{2000};
constexpr std::chrono::milliseconds kIpcTimeout{1000};

const char kForeignFilter[] = "the content filter does not belong to the Wayland capture service";

// A connection kept between uses on one thread: opened when first needed,
// brought up to date before each use, opened again once it broke.
Result<Connection*> usableConnection(const CompositorAddress& compositor, std::unique_ptr<Connection>& connection) {
  // roundtrip's result tests true on failure, so this drops a broken connection; the next test
  // then opens a new one, and the break itself does not fail the caller's request.
  if (connection && connection->roundtrip(kRefreshTimeout)) connection.reset();
  if (!connection) {
    auto opened = Connection::open(compositor, kConnectTimeout);
    if (!opened) return base::unexpected(opened.error());
    connection = std::move(*opened);
  }
  connection->pruneRemoved();
  if (connection->screencopy() == nullptr) {
    return base::unexpected(noScreencopyError(*connection));
  }
  return connection.get();
}

}  // namespace

// Needs no lock: the settings are set before the first job is posted, and the connection is used
// by jobs of the single enumeration thread.
struct WaylandCaptureService::Enumerator {
  WaylandSettings settings;
  std::unique_ptr<Connection> connection;

  Result<std::shared_ptr<const ShareableContent>> enumerate(bool onScreenWindowsOnly) {
    auto usable = usableConnection(settings.compositor, connection);
    if (!usable) return base::unexpected(usable.error());
    auto content = std::make_shared<ShareableContent>();
    for (const auto& o : (*usable)->outputs()) {
      if (o->name.empty()) continue;  // not described yet: not capturable by name
      auto d = std::make_shared<WaylandDisplay>();
      d->displayID = displayIdForOutputName(o->name);
      d->width = o->pointWidth();
      d->height = o->pointHeight();
      d->name = o->name;
      d->x = o->x;
      d->y = o->y;
      content->displays.push_back(std::move(d));
    }
    // Windows only where sway says where they are; elsewhere none.
    if (!settings.swaySocket.empty()) {
      // A failure here is not passed on: the displays are still returned, with an empty window
      // list.
      if (auto windows = querySwayWindows(settings.swaySocket, kIpcTimeout)) {
        for (auto& s : *windows) {
          if (onScreenWindowsOnly && !s.visible) continue;
          auto w = std::make_shared<WaylandWindow>();
          w->windowID = s.id;
          w->windowLayer = 0;
          w->isOnScreen = s.visible;
          w->frame = s.rect;
          // One string serves for both fields; a window without an app id gets no owning
          // application.
          if (s.appId) w->owningApplication = RunningApplication{*s.appId, *s.appId};
          w->title = std::move(s.title);
          w->outputName = std::move(s.outputName);
          content->windows.push_back(std::move(w));
        }
      }
    }
    return std::shared_ptr<const ShareableContent>(std::move(content));
  }
};

// Filled by captureImage on the callers' threads and drained by runBatch on the still-image
// thread. The mutex covers just the queue, not the copying or the completions, so a completion may
// itself call captureImage without deadlock.
struct WaylandCaptureService::Stills {
  struct Request {
    std::shared_ptr<const WaylandContentFilter> filter;
    StreamConfiguration::Settings settings;
    std::function<void(Result<std::shared_ptr<const Image>>)> completion;
  };

  CompositorAddress compositor;
  std::mutex mutex;
  std::deque<Request> waiting;             // guarded by mutex
  std::unique_ptr<Connection> connection;  // used only on the still-image thread

  // Takes every request waiting now and answers them from one copy per output.
  void runBatch() {
    {
      const std::lock_guard lock(mutex);
      // Each queued request posts a job of its own: if the first job takes three requests, the
      // next two find nothing to do.
      if (waiting.empty()) return;  // an earlier batch took them
    }
    // Connecting first lets the requests made meanwhile join this batch.
    auto usable = usableConnection(compositor, connection);
    std::deque<Request> batch;
    {
      const std::lock_guard lock(mutex);
      // Swapping empties the queue in one short step, so callers can go on adding while the copies
      // are made; what they add waits for a later job.
      batch.swap(waiting);
    }
    if (!usable) {
      for (auto& r : batch) r.completion(base::unexpected(usable.error()));
      return;
    }
    std::vector<
        std::pair<std::function<void(Result<std::shared_ptr<const Image>>)>, Result<std::shared_ptr<const Image>>>>
        results;
    {
      // One OutputSnapshots serves the whole batch, and a failed capture is stored like an image,
      // so it does not stop the others.
      OutputSnapshots snapshots(**usable);
      for (auto& r : batch) results.emplace_back(std::move(r.completion), snapshots.capture(*r.filter, r.settings));
    }
    // Completions run after the copies are released, none under a lock.
    for (auto& [completion, result] : results) completion(std::move(result));
  }
};

WaylandCaptureService::WaylandCaptureService(WaylandSettings settings,
                                             std::shared_ptr<const capture_core::AudioSource> audio)
    : settings_(std::move(settings)),
      audio_(std::move(audio)),
      enumerator_(std::make_shared<Enumerator>()),
      stills_(std::make_shared<Stills>()) {
  enumerator_->settings = settings_;
  stills_->compositor = settings_.compositor;
}

// The thread members are declared last and so destroyed first; the shared pointers held by jobs
// keep Enumerator and Stills alive for as long as a job has them.
WaylandCaptureService::~WaylandCaptureService() = default;

bool WaylandCaptureService::preflightScreenCaptureAccess() { return true; }

bool WaylandCaptureService::requestScreenCaptureAccess() { return true; }

// The unnamed first parameter has no effect. The completion runs on the enumeration thread, so a
// slow one delays later listings.
void WaylandCaptureService::getShareableContent(
    bool, bool onScreenWindowsOnly, std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) {
  enumerationThread_.post([enumerator = enumerator_, onScreenWindowsOnly, completion = std::move(completion)] {
    completion(enumerator->enumerate(onScreenWindowsOnly));
  });
}

std::shared_ptr<ContentFilter> WaylandCaptureService::makeDisplayFilter(
    const std::shared_ptr<const Display>& display, std::span<const std::shared_ptr<const Window>>) {
  auto filter = std::make_shared<WaylandContentFilter>();
  filter->kind = WaylandContentFilter::Kind::display;
  if (const auto* w = dynamic_cast<const WaylandDisplay*>(display.get())) {
    filter->display = *w;
  } else if (display) {
    // A display of another kind gives just its base part; what WaylandDisplay adds keeps its
    // defaults, as does everything for a null display.
    static_cast<Display&>(filter->display) = *display;
  }
  return filter;
}

std::shared_ptr<ContentFilter> WaylandCaptureService::makeWindowFilter(const std::shared_ptr<const Window>& window) {
  auto filter = std::make_shared<WaylandContentFilter>();
  filter->kind = WaylandContentFilter::Kind::window;
  if (const auto* w = dynamic_cast<const WaylandWindow*>(window.get())) {
    filter->window = *w;
  } else if (window) {
    static_cast<Window&>(filter->window) = *window;
  }
  // The socket travels in the filter, as makeStream hands makeWaylandStream just the compositor's
  // address from the settings.
  filter->swaySocket = settings_.swaySocket;
  return filter;
}

std::shared_ptr<StreamConfiguration> WaylandCaptureService::makeStreamConfiguration() {
  return std::make_shared<StreamConfiguration>();
}

std::shared_ptr<Stream> WaylandCaptureService::makeStream(std::shared_ptr<ContentFilter> filter,
                                                          const StreamConfiguration& configuration,
                                                          std::shared_ptr<StreamDelegate> delegate) {
  auto wayland = std::dynamic_pointer_cast<const WaylandContentFilter>(std::move(filter));
  // The cast also gives null for a null filter, which is refused in the same way.
  if (!wayland) return std::make_shared<capture_core::RefusedStream>(kForeignFilter);
  return makeWaylandStream(settings_.compositor, std::move(wayland), configuration.settings(), std::move(delegate),
                           audio_);
}

bool WaylandCaptureService::supportsStillImages() { return true; }

void WaylandCaptureService::captureImage(std::shared_ptr<ContentFilter> filter,
                                         const StreamConfiguration& configuration,
                                         std::function<void(Result<std::shared_ptr<const Image>>)> completion) {
  auto wayland = std::dynamic_pointer_cast<const WaylandContentFilter>(std::move(filter));
  if (!wayland) {
    // Runs on the caller's thread before captureImage returns, unlike the answers of runBatch.
    completion(base::unexpected(Error{kForeignFilter}));
    return;
  }
  {
    const std::lock_guard lock(stills_->mutex);
    stills_->waiting.push_back({std::move(wayland), configuration.settings(), std::move(completion)});
  }
  // Posted after the push, so this job runs with the request already queued, unless an earlier
  // batch has taken it.
  stillImageThread_.post([stills = stills_] { stills->runBatch(); });
}

}  // namespace vesk::platform::wayland
