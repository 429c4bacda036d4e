#pragma once

// The capture service over X11: displays and windows from the X server,
// filters that copy what a capture needs, streams and still images from the
// capture engine. X11 has no screen-recording permission of its own: whoever
// may connect to the server may read its screen.

#include <functional>
#include <memory>

#include "exec/task_threads.h"
#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"
#include "platform/x11/server_address.h"

namespace vesk::platform::x11 {

class ConnectionPool;

class X11CaptureService final : public CaptureService {
 public:
  // What the content holds of an Xwayland server's screens.
  enum class XwaylandScreens {
    listed,    // as any X server's: the session is X's own
    withheld,  // left out with the reason: the session is Wayland's, whose
               // windows an Xwayland screen never shows, so it would capture black
  };

  // A service for the X server at `server` (no display named: every request
  // fails saying so), whose streams record audio through `audio`. Connects
  // when first asked for content, not here.
  X11CaptureService(ServerAddress server, std::shared_ptr<const capture_core::AudioSource> audio,
                    XwaylandScreens xwaylandScreens = XwaylandScreens::listed);
  ~X11CaptureService() override;

  // Always true: X11 grants capture with the connection.
  bool preflightScreenCaptureAccess() override;
  // Always true, and nothing to prompt for.
  bool requestScreenCaptureAccess() override;

  // Enumerates on the service's own thread over a connection of the service's
  // pool (kept between calls, opened again after it broke); completes with
  // the content or with the connection's error.
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) override;

  // A filter holding a copy of the display's geometry. Windows to exclude are
  // not supported by the X11 engine and are ignored.
  std::shared_ptr<ContentFilter> makeDisplayFilter(
      const std::shared_ptr<const Display>& display,
      std::span<const std::shared_ptr<const Window>> excludingWindows) override;

  // A filter holding a copy of the window's identity and frame.
  std::shared_ptr<ContentFilter> makeWindowFilter(const std::shared_ptr<const Window>& window) override;

  // A plain configuration with the defaults.
  std::shared_ptr<StreamConfiguration> makeStreamConfiguration() override;

  // A stream of the capture engine over a filter of this service; for a
  // foreign filter, a stream whose start fails.
  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                     std::shared_ptr<StreamDelegate> delegate) override;

  // True: the engine takes still images.
  bool supportsStillImages() override;

  // Takes the image on one of a few threads of the service (several at once,
  // each over a connection of the service's pool) and completes with it or
  // its error.
  void captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                    std::function<void(Result<std::shared_ptr<const Image>>)> completion) override;

 private:
  const ServerAddress server_;
  const std::shared_ptr<const capture_core::AudioSource> audio_;
  const XwaylandScreens xwaylandScreens_;
  std::shared_ptr<ConnectionPool> connections_;  // shared with the tasks, which may outlive the service
  exec::TaskThreads enumerationThread_{1};
  exec::TaskThreads stillImageThreads_{4};
};

}  // namespace vesk::platform::x11
