#include "platform/x11/x11_capture_service.h"

#include <optional>
#include <utility>

#include "platform/x11/capture_engine.h"
#include "platform/x11/content_enumeration.h"
#include "platform/x11/x11_types.h"

namespace vesk::platform::x11 {

TaskThreads::TaskThreads(std::size_t maxThreads)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), state_(std::make_shared<State>()) {}

TaskThreads::~TaskThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads.swap(threads_);
  }
  state_->wake.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // it holds the state and ends once the queue is empty
    } else {
      t.join();
    }
  }
}

void TaskThreads::post(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  if (state_->idle == 0 && threads_.size() < maxThreads_) {
    threads_.emplace_back([state = state_] { run(state); });
  } else {
    state_->wake.notify_one();
  }
}

void TaskThreads::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
    --state->idle;
    if (state->tasks.empty()) return;  // stopping, and nothing left to do
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task held goes before the lock is taken again
    lock.lock();
  }
}

namespace {

// The stream for a filter that did not come from this service.
class RefusedStream final : public Stream {
 public:
  std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput>, StreamOutputType,
                                       std::shared_ptr<exec::SerialQueue>) override {
    return std::nullopt;
  }
  void startCapture(CompletionWithError completion) override {
    completion(Error{"the content filter does not belong to the X11 capture service"});
  }
  void stopCapture(CompletionWithError completion) override { completion(std::nullopt); }
};

}  // namespace

// The connection enumeration keeps between calls.
struct X11CaptureService::Enumerator {
  std::string displayName;
  std::optional<Connection> connection;

  Result<std::shared_ptr<const ShareableContent>> enumerate(bool excludingDesktopWindows, bool onScreenWindowsOnly) {
    if (connection && connection->broken()) connection.reset();
    if (!connection) {
      auto opened = Connection::open(displayName.empty() ? nullptr : displayName.c_str());
      if (!opened) return base::unexpected(opened.error());
      connection.emplace(std::move(opened).value());
    }
    auto content = enumerateContent(*connection, excludingDesktopWindows, onScreenWindowsOnly);
    if (!content) connection.reset();  // a broken connection is not worth keeping
    return content;
  }
};

X11CaptureService::X11CaptureService(std::string displayName)
    : displayName_(std::move(displayName)), enumerator_(std::make_shared<Enumerator>()) {
  enumerator_->displayName = displayName_;
}

X11CaptureService::~X11CaptureService() = default;

bool X11CaptureService::preflightScreenCaptureAccess() { return true; }

bool X11CaptureService::requestScreenCaptureAccess() { return true; }

void X11CaptureService::getShareableContent(
    bool excludingDesktopWindows, bool onScreenWindowsOnly,
    std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) {
  enumerationThread_.post(
      [enumerator = enumerator_, excludingDesktopWindows, onScreenWindowsOnly, completion = std::move(completion)] {
        completion(enumerator->enumerate(excludingDesktopWindows, onScreenWindowsOnly));
      });
}

std::shared_ptr<ContentFilter> X11CaptureService::makeDisplayFilter(const std::shared_ptr<const Display>& display,
                                                                    std::span<const std::shared_ptr<const Window>>) {
  auto filter = std::make_shared<X11ContentFilter>();
  filter->kind = X11ContentFilter::Kind::display;
  if (const auto* x11 = dynamic_cast<const X11Display*>(display.get())) {
    filter->display = *x11;
  } else if (display) {
    filter->display.displayID = display->displayID;
    filter->display.width = display->width;
    filter->display.height = display->height;
  }
  return filter;
}

std::shared_ptr<ContentFilter> X11CaptureService::makeWindowFilter(const std::shared_ptr<const Window>& window) {
  auto filter = std::make_shared<X11ContentFilter>();
  filter->kind = X11ContentFilter::Kind::window;
  if (const auto* x11 = dynamic_cast<const X11Window*>(window.get())) {
    filter->window = *x11;
  } else if (window) {
    static_cast<Window&>(filter->window) = *window;
    filter->window.client = window->windowID;
    filter->window.frameWindow = window->windowID;
  }
  return filter;
}

std::shared_ptr<StreamConfiguration> X11CaptureService::makeStreamConfiguration() {
  return std::make_shared<StreamConfiguration>();
}

std::shared_ptr<Stream> X11CaptureService::makeStream(std::shared_ptr<ContentFilter> filter,
                                                      const StreamConfiguration& configuration,
                                                      std::shared_ptr<StreamDelegate> delegate) {
  auto x11 = std::dynamic_pointer_cast<const X11ContentFilter>(std::move(filter));
  if (!x11) return std::make_shared<RefusedStream>();
  return makeX11Stream(displayName_, std::move(x11), configuration.settings(), std::move(delegate));
}

bool X11CaptureService::supportsStillImages() { return true; }

void X11CaptureService::captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                     std::function<void(Result<std::shared_ptr<const Image>>)> completion) {
  auto x11 = std::dynamic_pointer_cast<const X11ContentFilter>(std::move(filter));
  if (!x11) {
    completion(base::unexpected(Error{"the content filter does not belong to the X11 capture service"}));
    return;
  }
  stillImageThreads_.post(
      [displayName = displayName_, filter = std::move(x11), settings = configuration.settings(),
       completion = std::move(completion)] { completion(captureStillImage(displayName, *filter, settings)); });
}

}  // namespace vesk::platform::x11
