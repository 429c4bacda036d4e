/*
 * Puts one capture service in front of two possible ones and settles which serves on the first
 * call that needs it. The operations go through the shared state's chosen(), which runs the probe,
 * builds one service and returns that same one from then on. Listing shareable content does this
 * on the state's single chooser thread; the other operations do it on the caller's thread, so
 * whichever comes first waits there for the probe.
 */
#include "platform/linux/backend_choice.h"

#include "exec/task_threads.h"

#include <mutex>
#include <string>
#include <utility>

namespace vesk::platform {

struct ChoosingCaptureService::State {
  Factory makeWayland;
  Factory makeOther;
  Probe probe;
  std::string otherName;
  std::once_flag once;
  std::shared_ptr<CaptureService> service;  // set once, under `once`
  bool wayland = false;
  std::string waylandFailure;  // why a named compositor was passed over
  exec::TaskThreads chooser{1};

  // Callers that arrive while the choice is running block in call_once until it ends. Its
  // completion also makes the fields written inside visible to them, so they may read wayland and
  // waylandFailure without a lock, but only after this returns. If the probe or a factory throws,
  // the flag stays unset and the next call tries again.
  CaptureService& chosen() {
    std::call_once(once, [this] {
      const wayland::CompositorProbe p = probe();
      wayland = p.verdict == wayland::CompositorProbe::Verdict::usable;
      // Set for this one verdict, so a non-empty reason implies that the other service was chosen.
      if (p.verdict == wayland::CompositorProbe::Verdict::unusable) waylandFailure = p.reason;
      service = wayland ? makeWayland() : makeOther();
    });
    return *service;
  }
};

ChoosingCaptureService::ChoosingCaptureService(Factory makeWayland, Factory makeOther, Probe probe,
                                               std::string otherName)
    : state_(std::make_shared<State>()) {
  state_->makeWayland = std::move(makeWayland);
  state_->makeOther = std::move(makeOther);
  state_->probe = std::move(probe);
  state_->otherName = std::move(otherName);
}

ChoosingCaptureService::~ChoosingCaptureService() = default;

bool ChoosingCaptureService::waylandChosen() {
  // Called for its effect: before the choice, wayland is still false and would be a wrong answer.
  state_->chosen();
  return state_->wayland;
}

bool ChoosingCaptureService::preflightScreenCaptureAccess() { return state_->chosen().preflightScreenCaptureAccess(); }

bool ChoosingCaptureService::requestScreenCaptureAccess() { return state_->chosen().requestScreenCaptureAccess(); }

void ChoosingCaptureService::getShareableContent(
    bool excludingDesktopWindows, bool onScreenWindowsOnly,
    std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) {
  // The task holds only the state: it may outlive this object. The chooser
  // thread belongs to the state, so the last holder may be the task itself;
  // TaskThreads then lets its own thread finish by itself.
  std::weak_ptr<State> weak = state_;
  state_->chooser.post([weak, excludingDesktopWindows, onScreenWindowsOnly, completion = std::move(completion)] {
    // The locked pointer keeps the state, and with it the service reference below, alive until
    // this task returns.
    const auto state = weak.lock();
    if (!state) {
      completion(base::unexpected(Error{"the capture service is gone"}));
      return;
    }
    CaptureService& service = state->chosen();
    if (state->waylandFailure.empty()) {
      service.getShareableContent(excludingDesktopWindows, onScreenWindowsOnly, completion);
      return;
    }
    // The strings are copied into the callback because it may run after this task has released the
    // state.
    service.getShareableContent(excludingDesktopWindows, onScreenWindowsOnly,
                                [reason = state->waylandFailure, other = state->otherName,
                                 completion](Result<std::shared_ptr<const ShareableContent>> result) {
                                  if (result) {
                                    completion(std::move(result));
                                    return;
                                  }
                                  // With the reason "no screen copy", the other name "X11" and the
                                  // error "no display", the caller reads "no screen copy; X11
                                  // capture failed too: no display".
                                  completion(base::unexpected(Error{reason + "; " + other + " capture failed too: " +
                                                                    result.error().localizedDescription}));
                                });
  });
}

// The choice never changes once made, so filters, configurations and streams made through this
// object all come from the same backend.
std::shared_ptr<ContentFilter> ChoosingCaptureService::makeDisplayFilter(
    const std::shared_ptr<const Display>& display, std::span<const std::shared_ptr<const Window>> excludingWindows) {
  return state_->chosen().makeDisplayFilter(display, excludingWindows);
}

std::shared_ptr<ContentFilter> ChoosingCaptureService::makeWindowFilter(const std::shared_ptr<const Window>& window) {
  return state_->chosen().makeWindowFilter(window);
}

std::shared_ptr<StreamConfiguration> ChoosingCaptureService::makeStreamConfiguration() {
  return state_->chosen().makeStreamConfiguration();
}

std::shared_ptr<Stream> ChoosingCaptureService::makeStream(std::shared_ptr<ContentFilter> filter,
                                                           const StreamConfiguration& configuration,
                                                           std::shared_ptr<StreamDelegate> delegate) {
  return state_->chosen().makeStream(std::move(filter), configuration, std::move(delegate));
}

bool ChoosingCaptureService::supportsStillImages() { return state_->chosen().supportsStillImages(); }

void ChoosingCaptureService::captureImage(std::shared_ptr<ContentFilter> filter,
                                          const StreamConfiguration& configuration,
                                          std::function<void(Result<std::shared_ptr<const Image>>)> completion) {
  state_->chosen().captureImage(std::move(filter), configuration, std::move(completion));
}

}  // namespace vesk::platform
