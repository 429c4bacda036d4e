/*
 * Puts one capture service in front of several: the first use probes the candidates in order,
 * creates the winner or the fallback, and later calls go to that same service. The choice lives in
 * a shared state and is guarded by a once flag, so its results may be read without a lock, but
 * only after chosen() has returned. Listing shareable content runs on the state's own thread and
 * may add the probes' reasons to the answer; the other operations choose on the caller's thread,
 * so the first of them can wait for the probes.
 */
#include "platform/linux_platform/backend_choice.h"

#include "exec/task_threads.h"

#include <mutex>
#include <string>
#include <utility>

namespace vesk::platform {

struct ChoosingCaptureService::State {
  std::vector<Candidate> candidates;
  Factory makeFallback;
  std::string fallbackName;
  std::once_flag once;
  std::shared_ptr<CaptureService> service;  // set once, under `once`
  std::size_t chosenIndex = 0;              // candidates.size(): the fallback
  std::string passedOver;                   // why candidates that are present were passed over, "; " between them
  // Declared last, so it is destroyed first, while the candidates and the service still exist.
  exec::TaskThreads chooser{1};

  // Threads that arrive during the first call block until it ends and then see its result. A probe
  // or factory must not call back into this, since it would wait for itself. The reference is good
  // for as long as the state lives.
  CaptureService& chosen() {
    std::call_once(once, [this] {
      // With three candidates answering "a", an empty reason and nothing, the loop stops at index
      // 2 with passedOver "a"; if the third also refuses, the index ends at 3, which selects the
      // fallback.
      for (chosenIndex = 0; chosenIndex < candidates.size(); ++chosenIndex) {
        const auto reason = candidates[chosenIndex].probe();
        if (!reason) break;
        if (reason->empty()) continue;
        if (!passedOver.empty()) passedOver += "; ";
        passedOver += *reason;
      }
      service = chosenIndex < candidates.size() ? candidates[chosenIndex].make() : makeFallback();
    });
    return *service;
  }
};

ChoosingCaptureService::ChoosingCaptureService(std::vector<Candidate> candidates, Factory makeFallback,
                                               std::string fallbackName)
    : state_(std::make_shared<State>()) {
  state_->candidates = std::move(candidates);
  state_->makeFallback = std::move(makeFallback);
  state_->fallbackName = std::move(fallbackName);
}

ChoosingCaptureService::~ChoosingCaptureService() = default;

std::string ChoosingCaptureService::chosenName() {
  // Needed before the index is read: until the choice is made it is 0, which would name the first
  // candidate.
  state_->chosen();
  return state_->chosenIndex < state_->candidates.size() ? state_->candidates[state_->chosenIndex].name
                                                         : state_->fallbackName;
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
    // Holds the state for the rest of the task, so the service reference below stays valid even if
    // the owner goes away meanwhile.
    const auto state = weak.lock();
    if (!state) {
      completion(base::unexpected(Error{"the capture service is gone"}));
      return;
    }
    CaptureService& service = state->chosen();
    // A chosen candidate's failures are its own; only the fallback's come with
    // the reasons every candidate before it was passed over.
    if (state->passedOver.empty() || state->chosenIndex < state->candidates.size()) {
      service.getShareableContent(excludingDesktopWindows, onScreenWindowsOnly, completion);
      return;
    }
    // The callback copies both strings instead of holding the state, because it may run after this
    // task has ended.
    service.getShareableContent(excludingDesktopWindows, onScreenWindowsOnly,
                                [reason = state->passedOver, other = state->fallbackName,
                                 completion](Result<std::shared_ptr<const ShareableContent>> result) {
                                  if (result && *result && !(*result)->displaysWithheld.empty()) {
                                    // Why the fallback cannot capture its displays is
                                    // half the story: the other half is why no
                                    // candidate before it could.
                                    auto told = std::make_shared<ShareableContent>(**result);
                                    // The content is shared as const, so the copy is changed.
                                    // Reason "GNOME: a" and the fallback's own "b" give "GNOME: a;
                                    // X11: b".
                                    told->displaysWithheld = reason + "; " + other + ": " + told->displaysWithheld;
                                    completion(std::shared_ptr<const ShareableContent>(std::move(told)));
                                    return;
                                  }
                                  if (result) {
                                    // Content with nothing withheld, or a null pointer, passes
                                    // through unchanged.
                                    completion(std::move(result));
                                    return;
                                  }
                                  completion(base::unexpected(Error{reason + "; " + other + " capture failed too: " +
                                                                    result.error().localizedDescription}));
                                });
  });
}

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

// The choice never changes once made, so a filter obtained from the methods above returns here to
// the service that made it.
std::shared_ptr<Stream> ChoosingCaptureService::makeStream(std::shared_ptr<ContentFilter> filter,
                                                           const StreamConfiguration& configuration,
                                                           std::shared_ptr<StreamDelegate> delegate) {
  return state_->chosen().makeStream(std::move(filter), configuration, std::move(delegate));
}

bool ChoosingCaptureService::supportsStillImages() { return state_->chosen().supportsStillImages(); }

// Errors reach the completion as the chosen service words them, without the reasons for passing
// over candidates.
void ChoosingCaptureService::captureImage(std::shared_ptr<ContentFilter> filter,
                                          const StreamConfiguration& configuration,
                                          std::function<void(Result<std::shared_ptr<const Image>>)> completion) {
  state_->chosen().captureImage(std::move(filter), configuration, std::move(completion));
}

}  // namespace vesk::platform
