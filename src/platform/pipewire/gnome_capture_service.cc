#include "platform/pipewire/gnome_capture_service.h"

#include <algorithm>
#include <utility>

#include "platform/linux_capture/display_id.h"
#include "platform/pipewire/capture_engine.h"
#include "platform/pipewire/mutter_screencast.h"
#include "platform/pipewire/session_bus.h"

namespace vesk::platform::pipewire {

namespace {

constexpr std::chrono::milliseconds kBusTimeout{3000};

const char kForeignFilter[] = "the content filter does not belong to the GNOME capture service";

class RefusedStream final : public Stream {
 public:
  std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput>, StreamOutputType,
                                       std::shared_ptr<exec::SerialQueue>) override {
    return std::nullopt;
  }
  void startCapture(CompletionWithError completion) override { completion(Error{kForeignFilter}); }
  void stopCapture(CompletionWithError completion) override { completion(std::nullopt); }
};

Result<std::shared_ptr<const ShareableContent>> enumerate(const SessionAddresses& addresses) {
  auto bus = BusConnection::open(addresses.busAddress, kBusTimeout);
  if (!bus) return base::unexpected(bus.error());
  auto monitors = readMonitors(**bus, kBusTimeout);
  if (!monitors) return base::unexpected(monitors.error());
  auto content = std::make_shared<ShareableContent>();
  for (auto& m : *monitors) {
    auto d = std::make_shared<GnomeDisplay>();
    d->displayID = linux_capture::displayIdForOutputName(m.connector);
    d->width = m.width;
    d->height = m.height;
    d->connector = std::move(m.connector);
    content->displays.push_back(std::move(d));
  }
  return std::shared_ptr<const ShareableContent>(std::move(content));
}

}  // namespace

std::optional<std::string> probeMutter(const std::string& busAddress, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto bus = BusConnection::open(busAddress, timeout);
  if (!bus) return "GNOME: " + bus.error().localizedDescription;
  const auto left = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (auto missing = screenCastMissing(**bus, left)) return "GNOME: " + *missing;
  return std::nullopt;
}

GnomeCaptureService::GnomeCaptureService(SessionAddresses addresses) : addresses_(std::move(addresses)) {}

GnomeCaptureService::~GnomeCaptureService() = default;

bool GnomeCaptureService::preflightScreenCaptureAccess() { return true; }

bool GnomeCaptureService::requestScreenCaptureAccess() { return true; }

void GnomeCaptureService::getShareableContent(
    bool, bool, std::function<void(Result<std::shared_ptr<const ShareableContent>>)> completion) {
  enumerationThread_.post(
      [addresses = addresses_, completion = std::move(completion)] { completion(enumerate(addresses)); });
}

std::shared_ptr<ContentFilter> GnomeCaptureService::makeDisplayFilter(const std::shared_ptr<const Display>& display,
                                                                      std::span<const std::shared_ptr<const Window>>) {
  auto filter = std::make_shared<GnomeContentFilter>();
  if (const auto* g = dynamic_cast<const GnomeDisplay*>(display.get())) {
    filter->display = *g;
  } else if (display) {
    static_cast<Display&>(filter->display) = *display;
  }
  return filter;
}

std::shared_ptr<ContentFilter> GnomeCaptureService::makeWindowFilter(const std::shared_ptr<const Window>&) {
  return std::make_shared<ContentFilter>();
}

std::shared_ptr<StreamConfiguration> GnomeCaptureService::makeStreamConfiguration() {
  return std::make_shared<StreamConfiguration>();
}

std::shared_ptr<Stream> GnomeCaptureService::makeStream(std::shared_ptr<ContentFilter> filter,
                                                        const StreamConfiguration& configuration,
                                                        std::shared_ptr<StreamDelegate> delegate) {
  auto gnome = std::dynamic_pointer_cast<const GnomeContentFilter>(std::move(filter));
  if (!gnome) return std::make_shared<RefusedStream>();
  return makeGnomeStream(addresses_, std::move(gnome), configuration.settings(), std::move(delegate));
}

bool GnomeCaptureService::supportsStillImages() { return true; }

void GnomeCaptureService::captureImage(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                       std::function<void(Result<std::shared_ptr<const Image>>)> completion) {
  auto gnome = std::dynamic_pointer_cast<const GnomeContentFilter>(std::move(filter));
  if (!gnome) {
    completion(base::unexpected(Error{kForeignFilter}));
    return;
  }
  stillImageThreads_.post(
      [addresses = addresses_, gnome = std::move(gnome), settings = configuration.settings(),
       completion = std::move(completion)] { completion(captureGnomeStill(addresses, *gnome, settings)); });
}

}  // namespace vesk::platform::pipewire
