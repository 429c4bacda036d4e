#include "list/list_command.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/fit_even_size.h"
#include "exec/one_shot.h"
#include "list/list_response.h"
#include "list/source_rules.h"
#include "list/thumbnails.h"

namespace vesk::list {

namespace {

constexpr double kDisplayQuality = 0.62;
constexpr double kWindowQuality = 0.58;
constexpr double kMinWindowWidth = 220;
constexpr double kMinWindowHeight = 140;
constexpr std::size_t kMaxWindows = 16;
constexpr double kFirstBeyondInt64 = 9223372036854775808.0;  // 2^63

// A frame side a listed window may have: at least `minimum`, and a finite
// number whose truncation fits a signed 64-bit integer. NaN fails both tests.
bool listableSide(double side, double minimum) { return side >= minimum && side < kFirstBeyondInt64; }

ListResponse failure(bool permissionDenied, std::string error) {
  ListResponse r;
  r.ok = false;
  r.permissionDenied = permissionDenied;
  r.error = std::move(error);
  return r;
}

using ContentResult = platform::Result<std::shared_ptr<const platform::ShareableContent>>;

// The box thumbnails are fitted into, and whether any are grabbed.
struct ThumbnailBox {
  bool stills = false;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

void addDisplays(platform::CaptureService& capture, const platform::ShareableContent& content, const ThumbnailBox& box,
                 std::vector<ThumbnailJob>& jobs) {
  for (std::size_t i = 0; i < content.displays.size(); ++i) {
    const auto& display = content.displays[i];
    if (!display) continue;
    ThumbnailJob job;
    job.index = static_cast<std::int64_t>(jobs.size());
    if (box.stills) {
      job.filter = capture.makeDisplayFilter(display, {});
      const command::EvenSize size = command::fitEvenSize(display->width, display->height, box.width, box.height);
      job.thumbWidth = size.width;
      job.thumbHeight = size.height;
    }
    job.item.id = display->displayID;
    job.item.kind = kKindDisplay;
    job.item.title = "Display " + std::to_string(i + 1);  // by position, whatever the identifier
    job.item.width = display->width;
    job.item.height = display->height;
    job.quality = kDisplayQuality;
    jobs.push_back(std::move(job));
  }
}

void addWindows(platform::CaptureService& capture, const platform::ShareableContent& content, const ThumbnailBox& box,
                std::vector<ThumbnailJob>& jobs) {
  std::size_t accepted = 0;
  for (const auto& window : content.windows) {
    if (accepted == kMaxWindows) break;  // the rest are not examined
    if (!window) continue;
    if (window->windowLayer != 0) continue;
    if (!window->isOnScreen) continue;
    const double frameWidth = platform::rectGetWidth(window->frame);
    if (!listableSide(frameWidth, kMinWindowWidth)) continue;
    const double frameHeight = platform::rectGetHeight(window->frame);
    if (!listableSide(frameHeight, kMinWindowHeight)) continue;

    const auto& owner = window->owningApplication;
    if (owner && isExcludedBundleID(owner->bundleIdentifier)) continue;
    std::string app = owner ? owner->applicationName : std::string();  // not trimmed
    std::string title(trimWhitespace(window->title ? std::string_view(*window->title) : std::string_view()));
    if (title.empty() && app.empty()) continue;

    // Truncation toward zero; listableSide keeps both in range.
    const auto width = static_cast<std::int64_t>(frameWidth);
    const auto height = static_cast<std::int64_t>(frameHeight);
    ThumbnailJob job;
    job.index = static_cast<std::int64_t>(jobs.size());
    if (box.stills) {
      job.filter = capture.makeWindowFilter(window);
      const command::EvenSize size = command::fitEvenSize(width, height, box.width, box.height);
      job.thumbWidth = size.width;
      job.thumbHeight = size.height;
    }
    job.item.id = window->windowID;
    job.item.kind = kKindWindow;
    job.item.title = title.empty() ? app : std::move(title);
    job.item.app = std::move(app);
    job.item.width = width;
    job.item.height = height;
    job.quality = kWindowQuality;
    jobs.push_back(std::move(job));
    ++accepted;
  }
}

asio::awaitable<ListResponse> listSources(const command::CommandEnv& env) {
  platform::CaptureService& capture = env.capture;
  // A variable the tool cannot follow: nothing is listed rather than a list
  // that is not what the host asked for.
  if (!env.extensions.error.empty()) co_return failure(false, env.extensions.error);
  if (!capture.preflightScreenCaptureAccess()) {
    capture.requestScreenCaptureAccess();  // prompts; the answer is not awaited
    co_return failure(true, "permission_denied");
  }

  auto requestContent = [&capture](exec::OneShot<ContentResult> done) {
    capture.getShareableContent(false, true, std::move(done));
  };
  ContentResult result = co_await exec::awaitCompletion<ContentResult>(requestContent);
  if (!result) {
    const std::string& description = result.error().localizedDescription;
    co_return failure(readsAsPermissionRefusal(description), description);
  }

  // Without thumbnails no image is grabbed at all: every thumb stays empty.
  const ThumbnailBox box{env.extensions.thumbnails && capture.supportsStillImages(), env.extensions.thumbnailWidth,
                         env.extensions.thumbnailHeight};
  std::vector<ThumbnailJob> jobs;
  if (const auto& content = *result) {  // no content at all lists nothing
    addDisplays(capture, *content, box, jobs);
    addWindows(capture, *content, box, jobs);
  }

  ListResponse response;
  response.ok = true;
  response.sources.reserve(jobs.size());
  for (const auto& job : jobs) response.sources.push_back(job.item);
  if (box.stills) co_await captureThumbnails(env, jobs, response.sources);
  co_return response;
}

}  // namespace

asio::awaitable<void> runList(const command::CommandEnv& env) {
  std::optional<ListResponse> response;
  try {
    response = co_await listSources(env);
  } catch (...) {
    // Only exhaustion can get here; the host still gets its one line.
  }
  if (response) {
    printJSON(*response, env.io.out);
  } else {
    printFallbackLine(env.io.out);
  }
}

}  // namespace vesk::list
