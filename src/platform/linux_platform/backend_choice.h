#pragma once

// The run-time choice among capture services: the first of an ordered list
// of candidates whose probe finds it usable serves; when none does, the
// fallback serves. The choice is made once, when the service is first used,
// never at construction, so that making the platform connects to nothing. It
// belongs to the composition root: it knows no backend, only the factories
// and probes it is handed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_service.h"

namespace vesk::platform {

class ChoosingCaptureService final : public CaptureService {
 public:
  using Factory = std::function<std::shared_ptr<CaptureService>()>;

  // One service the choice may take, in order of preference.
  struct Candidate {
    std::string name;  // names it in messages: "GNOME"
    // Bounded: nothing when it can serve here, else why not (an empty reason:
    // it is not even present, nothing worth telling).
    std::function<std::optional<std::string>()> probe;
    Factory make;  // called only when it is chosen
  };

  // The candidates are probed in order, up to the first usable one; the
  // fallback (named fallbackName in messages, "X11") serves when none is.
  ChoosingCaptureService(std::vector<Candidate> candidates, Factory makeFallback, std::string fallbackName);
  ~ChoosingCaptureService() override;

  // The name of the candidate that serves, or the fallback's; chooses when
  // not yet chosen.
  std::string chosenName();

  // Each operation forwards to the chosen service. getShareableContent
  // chooses on a thread of its own so that the caller never waits for the
  // probes; when a candidate was passed over for a reason and the fallback
  // fails too, the error gives every reason, and so does the fallback's
  // reason for withholding its displays.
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
