#pragma once

// The capture service of the session bus's screen casts: on GNOME mutter's
// own (gnome/) with the portal's window picker beside them, on other
// desktops the ScreenCast portal's (portal/); pixels come over PipeWire
// (pipewire/).
//
// On GNOME (Mode::mutter) displays are mutter's monitors, captured through
// mutter's own screen casts (org.gnome.Mutter.ScreenCast on the session bus),
// which mutter grants without a dialog to any client of the session bus; it
// shows its screen-sharing indicator while one runs. GNOME gives its window
// list only to its own portal, so windows are not listed one by one: where
// the ScreenCast portal can share windows, one window entry (id kPickerId,
// titled kPickerWindowTitle, the primary monitor's size) opens the portal's
// dialog when streamed, and the user picks the window there.
//
// On other portal desktops (Mode::portal) the displays come from the portal
// too: one display entry (id kPickerId, 1920x1080 points) opens the dialog for
// a monitor, beside the window entry.
//
// The portal's restore token of a choice is kept (restore_tokens.h) under
// the entry's kind and id, so streaming the same entry again asks no second
// time; the user dismissing the dialog is a refused permission.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "exec/task_threads.h"
#include "platform/capture_core/audio_source.h"
#include "platform/capture_service.h"
#include "platform/screencast/screencast_types.h"

namespace vesk::platform::screencast {

class ScreenCastService final : public CaptureService {
 public:
  enum class Mode { mutter, portal };

  // Streams record audio through `audio`. Connects to nothing here.
  ScreenCastService(SessionAddresses addresses, Mode mode, std::shared_ptr<const capture_core::AudioSource> audio);
  ~ScreenCastService() override;

  bool preflightScreenCaptureAccess() override;  // always true
  bool requestScreenCaptureAccess() override;    // always true; nothing to prompt for

  // On the service's own thread: mutter's monitors (the primary one first)
  // as displays, or the display picker; the window picker where the portal
  // shares windows. Fails when mutter (Mode::mutter) or the portal
  // (Mode::portal) does not answer.
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) override;

  // A filter holding a copy of the display's identity (its connector).
  // Windows to exclude are not supported and are ignored.
  std::shared_ptr<ContentFilter> makeDisplayFilter(
      const std::shared_ptr<const Display>& display,
      std::span<const std::shared_ptr<const Window>> excludingWindows) override;

  // The window picker's filter; for any other window one whose streams and
  // images fail.
  std::shared_ptr<ContentFilter> makeWindowFilter(const std::shared_ptr<const Window>& window) override;

  std::shared_ptr<StreamConfiguration> makeStreamConfiguration() override;

  // A stream of the monitor or of the pick; for a foreign filter, one whose
  // start fails.
  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                     std::shared_ptr<StreamDelegate> delegate) override;

  bool supportsStillImages() override;  // true

  // One image of a monitor from a cast of its own, on one of the service's
  // threads. The pickers have none (no dialog for a thumbnail).
  void captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                    std::function<void(Result<std::shared_ptr<const Image>>)> completion) override;

 private:
  const SessionAddresses addresses_;
  const Mode mode_;
  const std::shared_ptr<const capture_core::AudioSource> audio_;
  exec::TaskThreads enumerationThread_{1};
  // The stills' threads share it for the PipeWire set-up that is not safe on
  // two threads at once (see pipewire::captureNodeStill); held by each still's
  // job, since the threads may outlive the service.
  const std::shared_ptr<std::mutex> stillContextLock_ = std::make_shared<std::mutex>();
  exec::TaskThreads stillImageThreads_{4};
};

}  // namespace vesk::platform::screencast
