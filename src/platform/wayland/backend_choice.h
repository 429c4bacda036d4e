#pragma once

// The run-time choice between the Wayland capture service and another one
// (X11): the Wayland service serves when $WAYLAND_DISPLAY names a compositor
// that answers and offers wlr-screencopy; otherwise the other one does. The
// choice is made once, when the service is first used, never at
// construction, so that making the platform connects to nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture_service.h"

namespace vesk::platform::wayland {

struct CompositorProbe {
  enum class Verdict {
    notNamed,  // $WAYLAND_DISPLAY is unset or empty: no probe was made
    usable,    // answers and offers zwlr_screencopy_manager_v1
    unusable,  // named but unreachable, or without screencopy (see reason)
  };
  Verdict verdict = Verdict::notNamed;
  std::string reason;
};

// Looks at $WAYLAND_DISPLAY and, when it is set, connects once (bounded by
// timeout) to see whether the compositor offers screen copies.
CompositorProbe probeCompositor(std::chrono::milliseconds timeout);

class ChoosingCaptureService final : public CaptureService {
 public:
  using Factory = std::function<std::shared_ptr<CaptureService>()>;
  using Probe = std::function<CompositorProbe()>;

  // makeWayland and makeOther build the two services (only the chosen one is
  // built); probe decides (by default probeCompositor with a short timeout).
  ChoosingCaptureService(Factory makeWayland, Factory makeOther, Probe probe = {});
  ~ChoosingCaptureService() override;

  // Whether the Wayland service serves; chooses when not yet chosen.
  bool waylandChosen();

  // Each operation forwards to the chosen service. getShareableContent
  // chooses on a thread of its own so that the caller never waits for the
  // probe; when the Wayland compositor was named but unusable and the other
  // service fails too, the error says both.
  bool preflightScreenCaptureAccess() override;
  bool requestScreenCaptureAccess() override;
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) override;
  std::shared_ptr<ContentFilter> makeDisplayFilter(
      const std::shared_ptr<const Display>& display,
      std::span<const std::shared_ptr<const Window>> excludingWindows) override;
  std::shared_ptr<ContentFilter> makeWindowFilter(const std::shared_ptr<const Window>& window) override;
  std::shared_ptr<StreamConfiguration> makeStreamConfiguration() override;
  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                     std::shared_ptr<StreamDelegate> delegate) override;
  bool supportsStillImages() override;
  void captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                    std::function<void(Result<std::shared_ptr<const Image>>)> completion) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vesk::platform::wayland
