#pragma once

// The capture service on GNOME, through mutter's own screen casts
// (org.gnome.Mutter.ScreenCast on the session bus): displays are mutter's
// monitors, pixels come over PipeWire. Mutter grants its casts without a
// dialog to any client of the session bus and shows its screen-sharing
// indicator while one runs, so there is no permission to ask for here.
// Windows are not listed: GNOME gives its window list only to its own portal.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "exec/task_threads.h"
#include "platform/capture_service.h"
#include "platform/pipewire/gnome_types.h"

namespace vesk::platform::pipewire {

// Whether mutter's screen casts are on the session bus at busAddress, asked
// within `timeout`: nothing when they are, else why not.
std::optional<std::string> probeMutter(const std::string& busAddress, std::chrono::milliseconds timeout);

class GnomeCaptureService final : public CaptureService {
 public:
  // Connects to nothing here.
  explicit GnomeCaptureService(SessionAddresses addresses);
  ~GnomeCaptureService() override;

  bool preflightScreenCaptureAccess() override;  // always true
  bool requestScreenCaptureAccess() override;    // always true; nothing to prompt for

  // Mutter's monitors (the primary one first) as displays, on the service's
  // own thread; no windows. Fails when mutter's services do not answer.
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) override;

  // A filter holding a copy of the display's identity (its connector).
  // Windows to exclude are not supported and are ignored.
  std::shared_ptr<ContentFilter> makeDisplayFilter(
      const std::shared_ptr<const Display>& display,
      std::span<const std::shared_ptr<const Window>> excludingWindows) override;

  // No window of this service can be captured: a filter whose streams and
  // images fail.
  std::shared_ptr<ContentFilter> makeWindowFilter(const std::shared_ptr<const Window>& window) override;

  std::shared_ptr<StreamConfiguration> makeStreamConfiguration() override;

  // A stream of the capture engine; for a foreign filter, one whose start fails.
  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                     std::shared_ptr<StreamDelegate> delegate) override;

  bool supportsStillImages() override;  // true

  // One image from a cast of its own, on one of the service's threads.
  void captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                    std::function<void(Result<std::shared_ptr<const Image>>)> completion) override;

 private:
  const SessionAddresses addresses_;
  exec::TaskThreads enumerationThread_{1};
  exec::TaskThreads stillImageThreads_{4};
};

}  // namespace vesk::platform::pipewire
