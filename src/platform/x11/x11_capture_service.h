#pragma once

// The capture service over X11: displays and windows from the X server,
// filters that copy what a capture needs, streams and still images from the
// capture engine. X11 has no screen-recording permission of its own: whoever
// may connect to the server may read its screen.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exec/task_threads.h"
#include "platform/capture_service.h"
#include "platform/linux_capture/audio_source.h"
#include "platform/x11/x11_types.h"

namespace vesk::platform::x11 {

// The X connections of a service's enumeration and still images, kept for
// the service's life instead of one per request: a request borrows an idle
// one, or opens one when none is idle, and hands it back when done, so there
// are never more connections than requests at once (each still image grabs
// over a connection of its own, so the server can serve one while another
// reads its pixels). A connection that broke (the server went, or a protocol
// error) is closed when handed back and never lent again.
class ConnectionPool {
 public:
  explicit ConnectionPool(ServerAddress server);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection that still works, else a new one; or why none can be
  // opened.
  Result<Connection> borrow();
  // Keeps the connection for the next borrower, unless it is broken or
  // `usable` is false (then it is closed).
  void giveBack(Connection connection, bool usable = true);
  // Connections waiting for a borrower.
  std::size_t idleCount();

 private:
  const ServerAddress server_;
  std::mutex mutex_;
  std::vector<Connection> idle_;  // guarded by mutex_
};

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
  X11CaptureService(ServerAddress server, std::shared_ptr<const linux_capture::AudioSource> audio,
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
  const std::shared_ptr<const linux_capture::AudioSource> audio_;
  const XwaylandScreens xwaylandScreens_;
  std::shared_ptr<ConnectionPool> connections_;  // shared with the tasks, which may outlive the service
  exec::TaskThreads enumerationThread_{1};
  exec::TaskThreads stillImageThreads_{4};
};

}  // namespace vesk::platform::x11
