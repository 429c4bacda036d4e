#pragma once

// The capture service on KDE Plasma: KWin's own screen casts and window
// list, which KWin grants without a dialog to a program named in an
// installed .desktop file (X-KDE-Wayland-Interfaces); pixels come over
// PipeWire.
//
// Displays are the compositor's outputs; windows are those of KWin's window
// list, front-most first, each with its title, application id, geometry and
// whether it is on screen (not minimised). A window's id is derived from
// KWin's uuid of it, so it stays the same for the life of the window.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "exec/task_threads.h"
#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"
#include "platform/kde/kde_types.h"

namespace vesk::platform::kde {

// Whether the compositor at `address` is a KWin that offers this process
// its screen casts and window list, asked within `timeout`: nothing when it
// does; else why not, empty when it is no KWin (nothing worth telling), or
// when no compositor is named.
std::optional<std::string> probeKWin(const wayland_client::CompositorAddress& address,
                                     std::chrono::milliseconds timeout);

class KdeCaptureService final : public CaptureService {
 public:
  // Streams record audio through `audio`. Connects to nothing here.
  KdeCaptureService(KdeSettings settings, std::shared_ptr<const capture_core::AudioSource> audio);
  ~KdeCaptureService() override;

  bool preflightScreenCaptureAccess() override;  // always true
  bool requestScreenCaptureAccess() override;    // always true; KWin asks nothing of a program it knows

  // On the service's own thread, over a connection of its own: every output
  // as a display, in the compositor's order, and KWin's windows front-most
  // first (with onScreenWindowsOnly, minimised ones left out). Fails when
  // KWin cannot be reached or no longer offers its globals.
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) override;

  // A filter holding a copy of the display's identity (its output name).
  // Windows to exclude are not supported and are ignored.
  std::shared_ptr<ContentFilter> makeDisplayFilter(
      const std::shared_ptr<const Display>& display,
      std::span<const std::shared_ptr<const Window>> excludingWindows) override;
  // A filter holding the window's uuid; for a window this service did not
  // list, one whose streams and images fail.
  std::shared_ptr<ContentFilter> makeWindowFilter(const std::shared_ptr<const Window>& window) override;

  std::shared_ptr<StreamConfiguration> makeStreamConfiguration() override;

  // A stream of the capture engine (kde_stream.h); for a foreign filter, one
  // whose start fails.
  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                     std::shared_ptr<StreamDelegate> delegate) override;

  bool supportsStillImages() override;  // true

  // One image from a short-lived cast of its own, on one of the service's
  // threads, within two seconds.
  void captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                    std::function<void(Result<std::shared_ptr<const Image>>)> completion) override;

 private:
  const KdeSettings settings_;
  const std::shared_ptr<const capture_core::AudioSource> audio_;
  exec::TaskThreads enumerationThread_{1};
  // Held by each still's job, since the threads may outlive the service.
  const std::shared_ptr<std::mutex> stillContextLock_ = std::make_shared<std::mutex>();
  exec::TaskThreads stillImageThreads_{4};
};

}  // namespace vesk::platform::kde
