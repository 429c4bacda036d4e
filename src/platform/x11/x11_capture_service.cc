/*
 * Turns capture requests into work on background threads or into filters and streams for the X11
 * engine. Enumeration and pointerless stills borrow a connection from one shared pool and hand it
 * back before completing; streams and stills with the pointer receive only the server address and
 * connect for themselves. Filters built here are plain copies, and they are the only kind that the
 * stream and still paths accept. Failures reach the caller through the completion or through a
 * stream that refuses to start.
 */
#include "platform/x11/x11_capture_service.h"

#include <optional>
#include <utility>

#include "platform/capture_core/refused_stream.h"
#include "platform/x11/connection_pool.h"
#include "platform/x11/content_enumeration.h"
#include "platform/x11/x11_stream.h"
#include "platform/x11/x11_types.h"

namespace vesk::platform::x11 {

// The pool is built from the member `server_`, not the parameter, which has already been moved
// from; this relies on `server_` being declared before `connections_`.
X11CaptureService::X11CaptureService(ServerAddress server, std::shared_ptr<const capture_core::AudioSource> audio,
                                     XwaylandScreens xwaylandScreens)
    : server_(std::move(server)),
      audio_(std::move(audio)),
      xwaylandScreens_(xwaylandScreens),
      connections_(std::make_shared<ConnectionPool>(server_)) {}

X11CaptureService::~X11CaptureService() = default;

bool X11CaptureService::preflightScreenCaptureAccess() { return true; }

bool X11CaptureService::requestScreenCaptureAccess() { return true; }

void X11CaptureService::getShareableContent(
    bool excludingDesktopWindows, bool onScreenWindowsOnly,
    std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) {
  // The task captures copies and not `this`, so it touches no member of the service when it runs.
  enumerationThread_.post([pool = connections_, withholdXwayland = xwaylandScreens_ == XwaylandScreens::withheld,
                           excludingDesktopWindows, onScreenWindowsOnly, completion = std::move(completion)] {
    auto connection = pool->borrow();
    if (!connection) {
      completion(base::unexpected(connection.error()));
      return;
    }
    auto content = enumerateContent(*connection, excludingDesktopWindows, onScreenWindowsOnly, withholdXwayland);
    // A connection that failed is not worth keeping.
    pool->giveBack(std::move(connection).value(), content.has_value());
    // Runs on the single enumeration thread, so a slow completion delays the next enumeration,
    // though it no longer holds a connection.
    completion(std::move(content));
  });
}

std::shared_ptr<ContentFilter> X11CaptureService::makeDisplayFilter(const std::shared_ptr<const Display>& display,
                                                                    std::span<const std::shared_ptr<const Window>>) {
  auto filter = std::make_shared<X11ContentFilter>();
  filter->kind = X11ContentFilter::Kind::display;
  // The cast also yields null for a null display, which leaves the filter with its default
  // geometry. A display of another type passes on only its ID and size: root stays XCB_NONE and
  // the position 0,0.
  if (const auto* x11 = dynamic_cast<const X11Display*>(display.get())) {
    filter->display = *x11;
  } else if (display) {
    filter->display.displayID = display->displayID;
    filter->display.width = display->width;
    filter->display.height = display->height;
  }
  return filter;
}

std::shared_ptr<ContentFilter> X11CaptureService::makeWindowFilter(const std::shared_ptr<const Window>& window) {
  auto filter = std::make_shared<X11ContentFilter>();
  filter->kind = X11ContentFilter::Kind::window;
  if (const auto* x11 = dynamic_cast<const X11Window*>(window.get())) {
    filter->window = *x11;
  } else if (window) {
    // Assigns only the Window part; the X11 handles are set below, both from the same ID, as for a
    // window without a frame.
    static_cast<Window&>(filter->window) = *window;
    filter->window.client = window->windowID;
    filter->window.frameWindow = window->windowID;
  }
  return filter;
}

std::shared_ptr<StreamConfiguration> X11CaptureService::makeStreamConfiguration() {
  return std::make_shared<StreamConfiguration>();
}

std::shared_ptr<Stream> X11CaptureService::makeStream(std::shared_ptr<ContentFilter> filter,
                                                      const StreamConfiguration& configuration,
                                                      std::shared_ptr<StreamDelegate> delegate) {
  auto x11 = std::dynamic_pointer_cast<const X11ContentFilter>(std::move(filter));
  // Null for a null filter as well as for a foreign one.
  if (!x11) {
    return std::make_shared<capture_core::RefusedStream>(
        "the content filter does not belong to the X11 capture service");
  }
  return makeX11Stream(server_, std::move(x11), configuration.settings(), std::move(delegate), audio_);
}

bool X11CaptureService::supportsStillImages() { return true; }

void X11CaptureService::captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                     std::function<void(Result<std::shared_ptr<const Image>>)> completion) {
  auto x11 = std::dynamic_pointer_cast<const X11ContentFilter>(std::move(filter));
  if (!x11) {
    // Completes on the caller's thread, before this method returns; the other outcomes arrive on a
    // still-image thread.
    completion(base::unexpected(Error{"the content filter does not belong to the X11 capture service"}));
    return;
  }
  stillImageThreads_.post([server = server_, pool = connections_, filter = std::move(x11),
                           settings = configuration.settings(), completion = std::move(completion)] {
    // Following the pointer selects events for good: such a still has a
    // connection of its own.
    if (settings.showsCursor) {
      completion(captureStillImage(server, *filter, settings));
      return;
    }
    auto connection = pool->borrow();
    if (!connection) {
      completion(base::unexpected(connection.error()));
      return;
    }
    auto image = captureStillImage(*connection, *filter, settings);
    // Unlike enumeration, passes no verdict from the result: a still can fail, say for an unmapped
    // window, while its connection works perfectly well.
    pool->giveBack(std::move(connection).value());  // a broken one is closed there; the next still opens another
    completion(std::move(image));
  });
}

}  // namespace vesk::platform::x11
