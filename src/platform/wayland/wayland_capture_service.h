#pragma once

// The capture service on a wlroots Wayland compositor: displays are the
// compositor's outputs (wl_output with xdg-output), windows come from sway's
// IPC (only sway says where a window is), pixels come through wlr-screencopy.
// Like X11, Wayland has no separate screen-recording permission that a client
// could ask for here: whoever may connect to the compositor may copy it.

#include <functional>
#include <memory>
#include <string>

#include "exec/task_threads.h"
#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"
#include "platform/wayland_client/compositor_address.h"

namespace vesk::platform::wayland {

using wayland_client::CompositorAddress;

// What the service reaches, as the composition root read it from the
// environment.
struct WaylandSettings {
  CompositorAddress compositor;
  std::string swaySocket;  // $SWAYSOCK, sway's IPC socket (empty: none, and then no windows are listed)
};

class WaylandCaptureService final : public CaptureService {
 public:
  // A service for the compositor and sway socket of `settings`, whose
  // streams record audio through `audio`. Connects when first asked for
  // content, not here.
  WaylandCaptureService(WaylandSettings settings, std::shared_ptr<const capture_core::AudioSource> audio);
  ~WaylandCaptureService() override;

  bool preflightScreenCaptureAccess() override;  // always true
  bool requestScreenCaptureAccess() override;    // always true; nothing to prompt for

  // Enumerates on the service's own thread over a connection kept between
  // calls (opened again after it broke): every output as a display, in the
  // compositor's order, and, where the settings name a sway IPC socket, sway's
  // windows front-most first (none without it). Fails when the compositor
  // cannot be reached or offers no screen copies.
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) override;

  // A filter holding a copy of the display's identity (its output's name).
  // Windows to exclude are not supported and are ignored.
  std::shared_ptr<ContentFilter> makeDisplayFilter(
      const std::shared_ptr<const Display>& display,
      std::span<const std::shared_ptr<const Window>> excludingWindows) override;

  // A filter holding a copy of the window's identity, place and output.
  std::shared_ptr<ContentFilter> makeWindowFilter(const std::shared_ptr<const Window>& window) override;

  std::shared_ptr<StreamConfiguration> makeStreamConfiguration() override;

  // A stream of the capture engine; for a foreign filter, one whose start fails.
  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                     std::shared_ptr<StreamDelegate> delegate) override;

  bool supportsStillImages() override;  // true

  // Takes images on one thread of the service over one connection. Requests
  // that are waiting together form a batch in which each output is copied
  // once and every image of it, or of a window on it, is cut from that copy.
  void captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                    std::function<void(Result<std::shared_ptr<const Image>>)> completion) override;

 private:
  struct Enumerator;
  struct Stills;

  const WaylandSettings settings_;
  const std::shared_ptr<const capture_core::AudioSource> audio_;
  std::shared_ptr<Enumerator> enumerator_;  // used only on enumerationThread_
  std::shared_ptr<Stills> stills_;
  exec::TaskThreads enumerationThread_{1};
  exec::TaskThreads stillImageThread_{1};
};

}  // namespace vesk::platform::wayland
