// The GNOME capture service in-process against a real headless mutter:
// displays, still images and streams as the commands use them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "exec/serial_queue.h"
#include "media.h"
#include "mutter_session.h"
#include "platform/pulse/pulse_audio_source.h"
#include "platform/screencast/screencast_service.h"
#include "temp_dir.h"

namespace vesk::e2e::gnome {
namespace {

using namespace std::chrono_literals;
using platform::CompletionWithError;
using platform::Error;
using platform::FrameStatus;
using platform::PixelView;
using platform::SampleBuffer;
using platform::Stream;
using platform::StreamOutputType;

constexpr std::uint32_t kGreen = 0x20c040;

std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (const char c : s) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

bool isColour(const std::uint8_t* bgra, std::uint32_t rgb) { return near(Rgb{bgra[2], bgra[1], bgra[0]}, rgb, 10); }

platform::screencast::SessionAddresses addressesOf(const MutterSession& s) {
  return {s.busAddress(), s.pipewireSocket().string(), {}};
}

std::int64_t statusOf(const SampleBuffer& buffer) {
  const auto* attachments = buffer.sampleAttachmentsArray();
  if (attachments == nullptr || attachments->empty() || !attachments->front()) return -1;
  const auto found = attachments->front()->find(platform::kFrameInfoStatus);
  if (found == attachments->front()->end()) return -1;
  const auto* value = std::get_if<std::int64_t>(&found->second);
  return value != nullptr ? *value : -1;
}

// Keeps the screen buffers it gets (while `hold`), their statuses, and
// whether each complete one showed the window's colour in its middle.
class Recorder final : public platform::StreamOutput, public platform::StreamDelegate {
 public:
  void didOutputSampleBuffer(Stream&, const std::shared_ptr<SampleBuffer>& buffer, StreamOutputType type) override {
    if (type != StreamOutputType::screen) return;
    const auto* image = buffer->imageBuffer();
    const std::lock_guard lock(mutex);
    statuses.push_back(statusOf(*buffer));
    if (image != nullptr) {
      const PixelView v = image->pixels();
      sizes.emplace_back(v.width, v.height);
      middleIsWindow.push_back(isColour(v.data + v.bytesPerRow * (v.height / 2) + 4 * (v.width / 2), kGreen));
    }
    if (hold) held.push_back(buffer);
    changed.notify_all();
  }
  void didStopWithError(Stream&, const Error& error) override {
    const std::lock_guard lock(mutex);
    stopError = error.localizedDescription;
    changed.notify_all();
  }
  template <class Pred>
  bool waitFor(std::chrono::milliseconds t, Pred p) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, t, p);
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, int>> sizes;
  std::vector<bool> middleIsWindow;
  std::vector<std::int64_t> statuses;  // of every screen buffer, -1 for none
  std::vector<std::shared_ptr<SampleBuffer>> held;
  bool hold = false;
  std::optional<std::string> stopError;
};

std::optional<Error> run_(const std::function<void(CompletionWithError)>& op) {
  std::promise<std::optional<Error>> p;
  auto f = p.get_future();
  op([&p](std::optional<Error> e) { p.set_value(std::move(e)); });
  if (f.wait_for(10s) != std::future_status::ready) return Error{"no completion"};
  return f.get();
}

std::shared_ptr<const platform::ShareableContent> contentOf(platform::CaptureService& service) {
  std::promise<platform::Result<std::shared_ptr<const platform::ShareableContent>>> p;
  auto f = p.get_future();
  service.getShareableContent(false, true, [&p](auto r) { p.set_value(std::move(r)); });
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no content";
    return nullptr;
  }
  auto r = f.get();
  if (!r) ADD_FAILURE() << r.error().localizedDescription;
  return r ? *r : nullptr;
}

platform::Result<std::shared_ptr<const platform::Image>> stillOf(platform::CaptureService& service,
                                                                 const std::shared_ptr<platform::ContentFilter>& filter,
                                                                 const platform::StreamConfiguration& config) {
  std::promise<platform::Result<std::shared_ptr<const platform::Image>>> still;
  auto done = still.get_future();
  service.captureImage(filter, config, [&still](auto r) { still.set_value(std::move(r)); });
  if (done.wait_for(10s) != std::future_status::ready) return vesk::base::unexpected(Error{"no still image"});
  return done.get();
}

TEST(GnomeService, DisplaysStillsAndAStreamOfTheMonitor) {
  MutterSession session;
  session.openWindow("green", kGreen, true);
  platform::screencast::ScreenCastService service(addressesOf(session),
                                                  platform::screencast::ScreenCastService::Mode::mutter,
                                                  std::make_shared<platform::pulse::PulseAudioSource>());
  EXPECT_TRUE(service.preflightScreenCaptureAccess());

  const auto content = contentOf(service);
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 1u);
  EXPECT_TRUE(content->windows.empty());
  const auto& display = content->displays.front();
  EXPECT_EQ(display->displayID, fnv1a(kConnector));
  EXPECT_EQ(display->width, kMonitorWidth);
  EXPECT_EQ(display->height, kMonitorHeight);
  const auto filter = service.makeDisplayFilter(display, {});

  // A thumbnail-sized still: the window fills the monitor.
  auto config = service.makeStreamConfiguration();
  config->setWidth(320);
  config->setHeight(180);
  config->setShowsCursor(false);
  const auto image = stillOf(service, filter, *config);
  ASSERT_TRUE(image) << image.error().localizedDescription;
  const PixelView v = (*image)->pixels();
  ASSERT_EQ(v.width, 320);
  ASSERT_EQ(v.height, 180);
  EXPECT_TRUE(isColour(v.data + v.bytesPerRow * 90 + 4 * 160, kGreen));

  // A stream at 640x360 with two buffers, both held by the output: no third
  // frame can go until one comes back.
  config->setWidth(640);
  config->setHeight(360);
  config->setQueueDepth(2);
  config->setMinimumFrameInterval({1, 30});
  auto recorder = std::make_shared<Recorder>();
  recorder->hold = true;
  auto stream = service.makeStream(filter, *config, recorder);
  auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
  ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::screen, queue));
  ASSERT_FALSE(run_([&](CompletionWithError done) { stream->startCapture(std::move(done)); }));
  ASSERT_TRUE(recorder->waitFor(5s, [&] { return !recorder->sizes.empty(); }));
  {
    const std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->sizes.front(), std::pair(640, 360));
    EXPECT_TRUE(recorder->middleIsWindow.front());
    // Before mutter's first picture a frame time has nothing yet, which is
    // no idle frame: the first buffer out is the first picture.
    EXPECT_EQ(recorder->statuses.front(), static_cast<std::int64_t>(FrameStatus::complete));
  }
  // A second window changes the screen often enough to need frames.
  session.openWindow("second", 0x4060a0, false);
  std::this_thread::sleep_for(500ms);
  std::size_t whileHeld = 0;
  {
    const std::lock_guard lock(recorder->mutex);
    whileHeld = recorder->sizes.size();
    EXPECT_LE(whileHeld, 2u) << "more frames out than the pool has";
    recorder->held.clear();
    recorder->hold = false;
  }
  // The picture that waited for a free buffer goes out once one is back.
  EXPECT_TRUE(recorder->waitFor(2s, [&] { return recorder->sizes.size() > whileHeld; }));
  // Still again: after the last change settles, nothing more comes.
  std::this_thread::sleep_for(800ms);
  std::size_t settled = 0;
  {
    const std::lock_guard lock(recorder->mutex);
    settled = recorder->sizes.size();
  }
  std::this_thread::sleep_for(1000ms);
  {
    const std::lock_guard lock(recorder->mutex);
    EXPECT_LE(recorder->sizes.size(), settled + 1) << "frames of a still screen";
  }

  // The compositor goes: the delegate hears of it, once, with the display's name.
  session.killCompositor();
  ASSERT_TRUE(recorder->waitFor(2s, [&] { return recorder->stopError.has_value(); }));
  EXPECT_EQ(*recorder->stopError, "the screen cast of display Meta-0 ended");
  EXPECT_FALSE(run_([&](CompletionWithError done) { stream->stopCapture(std::move(done)); }));
}

// Mutter paints the pointer into the cast when the configuration shows it
// (a stream) and leaves it out when not (a thumbnail).
TEST(GnomeService, ThePointerIsPaintedInOnlyWhenTheConfigurationShowsIt) {
  MutterSession session;
  session.openWindow("green", kGreen, true);
  constexpr int kX = 400;
  constexpr int kY = 300;
  session.placePointer(kX, kY);
  platform::screencast::ScreenCastService service(addressesOf(session),
                                                  platform::screencast::ScreenCastService::Mode::mutter,
                                                  std::make_shared<platform::pulse::PulseAudioSource>());
  const auto content = contentOf(service);
  ASSERT_TRUE(content);
  ASSERT_FALSE(content->displays.empty());
  const auto filter = service.makeDisplayFilter(content->displays.front(), {});
  auto config = service.makeStreamConfiguration();
  config->setWidth(kMonitorWidth);
  config->setHeight(kMonitorHeight);
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "shown" : "left out");
    config->setShowsCursor(shown);
    const auto image = stillOf(service, filter, *config);
    ASSERT_TRUE(image) << image.error().localizedDescription;
    const PixelView v = (*image)->pixels();
    // The pointer's sprite starts at its hot spot: count what is not the window in a box from there.
    int marked = 0;
    for (int y = kY - 8; y < kY + 24; ++y) {
      for (int x = kX - 8; x < kX + 24; ++x) {
        if (!isColour(v.data + v.bytesPerRow * static_cast<std::size_t>(y) + 4 * x, kGreen)) ++marked;
      }
    }
    if (shown) {
      EXPECT_GE(marked, 10) << "no pointer painted in";
    } else {
      EXPECT_EQ(marked, 0) << "a pointer painted in";
    }
  }
}

TEST(GnomeService, AStreamOfAMonitorThatIsNotThereDoesNotStart) {
  MutterSession session;
  platform::screencast::ScreenCastService service(addressesOf(session),
                                                  platform::screencast::ScreenCastService::Mode::mutter,
                                                  std::make_shared<platform::pulse::PulseAudioSource>());
  auto filter = std::make_shared<platform::screencast::CastFilter>();
  filter->display.connector = "Meta-9";
  auto config = service.makeStreamConfiguration();
  auto recorder = std::make_shared<Recorder>();
  auto stream = service.makeStream(filter, *config, recorder);
  const auto error = run_([&](CompletionWithError done) { stream->startCapture(std::move(done)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription, "display Meta-9 is no longer available");
}

}  // namespace
}  // namespace vesk::e2e::gnome

namespace vesk::e2e::gnome {
namespace {

// The service as a desktop with the portal but without mutter's own casts
// gets it: the display is the portal's picker too, and streaming it asks the
// dialog once, then never again for the same entry.
TEST(PortalService, ThePickersListAndStreamThroughThePortal) {
  MutterSession session;
  session.openWindow("green", kGreen, true);
  session.startPortal();
  TempDir state;
  auto addresses = addressesOf(session);
  addresses.stateDirectory = (state.path() / "vesk-capture").string();
  platform::screencast::ScreenCastService service(addresses, platform::screencast::ScreenCastService::Mode::portal,
                                                  std::make_shared<platform::pulse::PulseAudioSource>());

  const auto content = contentOf(service);
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 1u);
  ASSERT_EQ(content->windows.size(), 1u);
  EXPECT_EQ(content->displays.front()->displayID, platform::screencast::kPickerId);
  EXPECT_EQ(content->displays.front()->width, 1920);
  EXPECT_EQ(content->displays.front()->height, 1080);
  EXPECT_EQ(content->windows.front()->windowID, platform::screencast::kPickerId);
  EXPECT_EQ(content->windows.front()->title, std::optional<std::string>("Choose a window"));
  const auto filter = service.makeDisplayFilter(content->displays.front(), {});
  auto config = service.makeStreamConfiguration();
  config->setWidth(640);
  config->setHeight(360);
  config->setMinimumFrameInterval({1, 30});

  // No picture before the user picks: the picker has no thumbnail.
  EXPECT_FALSE(stillOf(service, filter, *config));
  EXPECT_EQ(session.portalDialogs(), 0);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    config->setShowsCursor(run == 0);
    auto recorder = std::make_shared<Recorder>();
    auto stream = service.makeStream(filter, *config, recorder);
    auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
    ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::screen, queue));
    ASSERT_FALSE(run_([&](CompletionWithError done) { stream->startCapture(std::move(done)); }));
    ASSERT_TRUE(recorder->waitFor(5s, [&] { return !recorder->sizes.empty(); }));
    {
      const std::lock_guard lock(recorder->mutex);
      EXPECT_EQ(recorder->sizes.front(), std::pair(640, 360));
      EXPECT_TRUE(recorder->middleIsWindow.front());
    }
    EXPECT_FALSE(run_([&](CompletionWithError done) { stream->stopCapture(std::move(done)); }));
    EXPECT_EQ(session.portalDialogs(), 1) << "asked once for the entry";
  }
  // The pointer painted in when the configuration shows it, else left out.
  EXPECT_EQ(session.portalCursorModes(), (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace vesk::e2e::gnome
