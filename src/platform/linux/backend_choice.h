#pragma once

// The run-time choice between the Wayland capture service and another one:
// the Wayland service serves when the probe finds a usable compositor;
// otherwise the other one does. The choice is made once, when the service is
// first used, never at construction, so that making the platform connects to
// nothing. It belongs to the composition root: it knows neither backend, only
// the two factories and the probe it is handed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture_service.h"
#include "platform/wayland/compositor_probe.h"

namespace vesk::platform {

class ChoosingCaptureService final : public CaptureService {
 public:
  using Factory = std::function<std::shared_ptr<CaptureService>()>;
  using Probe = std::function<wayland::CompositorProbe()>;

  // makeWayland and makeOther build the two services (only the chosen one is
  // built); probe decides. otherName names the other service in an error that
  // gives both reasons ("X11").
  ChoosingCaptureService(Factory makeWayland, Factory makeOther, Probe probe, std::string otherName);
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

}  // namespace vesk::platform
