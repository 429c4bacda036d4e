// The image-copy path of the Wayland backend against a compositor the test
// scripts (image_copy_compositor.h): a stream of the output or of the
// toplevel copies once and then only when the source changes; a resize
// (new constraints, the copy in flight refused for its buffer) is followed
// into a new buffer and the stream carries on with the new pixels; a
// stopped session ends the stream with what went; the listing takes the
// toplevel's identity from the list and its size from its copies, and a
// still image of it is its own.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec/serial_queue.h"
#include "image_copy_compositor.h"
#include "platform/pulse/pulse_audio_source.h"
#include "platform/wayland/image_copy_capture.h"
#include "platform/wayland/wayland_capture_service.h"
#include "platform/wayland/wayland_stream.h"
#include "platform/wayland/wayland_types.h"

namespace vesk::platform::wayland {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kGreen = 0x30a050;
constexpr std::uint32_t kRed = 0xc04010;

bool shows(const PixelView& v, std::uint32_t rgb) {
  // The middle and the corners, in BGRA, opaque.
  for (const auto& [x, y] :
       {std::pair{v.width / 2, v.height / 2}, std::pair{0, 0}, std::pair{v.width - 1, v.height - 1}}) {
    const std::uint8_t* p = v.data + v.bytesPerRow * static_cast<std::size_t>(y) + 4 * static_cast<std::size_t>(x);
    // The scale's box filter may round a channel by a step or two.
    auto near = [](int a, std::uint32_t b) { return std::abs(a - static_cast<int>(b & 0xff)) <= 3; };
    if (!near(p[0], rgb) || !near(p[1], rgb >> 8) || !near(p[2], rgb >> 16) || p[3] != 0xff) return false;
  }
  return true;
}

// The statuses of the screen frames and, for complete ones, which colour.
class Frames final : public StreamOutput {
 public:
  void didOutputSampleBuffer(Stream&, const std::shared_ptr<SampleBuffer>& buffer, StreamOutputType type) override {
    if (type != StreamOutputType::screen) return;
    std::int64_t status = -1;
    const auto* attachments = buffer->sampleAttachmentsArray();
    if (attachments != nullptr && !attachments->empty() && attachments->front()) {
      const auto it = attachments->front()->find(kFrameInfoStatus);
      if (it != attachments->front()->end()) status = std::get<std::int64_t>(it->second);
    }
    std::uint32_t colour = 0xffffffff;  // none of the test's
    if (status == 0 && buffer->imageBuffer() != nullptr) {
      for (const std::uint32_t c : {kGreen, kRed}) {
        if (shows(buffer->imageBuffer()->pixels(), c)) colour = c;
      }
    }
    const std::lock_guard lock(mutex);
    statuses.push_back(status);
    if (status == 0) complete.push_back(colour);
    changed.notify_all();
  }
  // Waits until `done` holds (under the lock).
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int64_t> statuses;
  std::vector<std::uint32_t> complete;  // the colour of each complete frame
};

class Stops final : public StreamDelegate {
 public:
  void didStopWithError(Stream&, const Error& e) override { error.set_value(e.localizedDescription); }
  std::promise<std::string> error;
};

std::optional<Error> run(const std::function<void(CompletionWithError)>& op) {
  std::promise<std::optional<Error>> p;
  auto f = p.get_future();
  op([&p](std::optional<Error> e) { p.set_value(std::move(e)); });
  if (f.wait_for(10s) != std::future_status::ready) return Error{"no completion"};
  return f.get();
}

StreamConfiguration::Settings settings(int w, int h) {
  StreamConfiguration::Settings s;
  s.width = w;
  s.height = h;
  s.queueDepth = 3;
  s.minimumFrameInterval = MediaTime{1, 60};
  return s;
}

CompositorAddress addressOf(const backend::ImageCopyCompositor& c) {
  CompositorAddress a;
  a.display = c.path();
  return a;
}

std::shared_ptr<const WaylandContentFilter> outputFilter() {
  auto f = std::make_shared<WaylandContentFilter>();
  f->display.name = "FAKE-1";
  return f;
}

std::shared_ptr<const WaylandContentFilter> toplevelFilter() {
  auto f = std::make_shared<WaylandContentFilter>();
  f->kind = WaylandContentFilter::Kind::window;
  f->window.windowID = windowIdForToplevel("fake-toplevel");
  f->window.toplevel = true;
  return f;
}

struct Running {
  std::shared_ptr<Stream> stream;
  std::shared_ptr<Frames> frames = std::make_shared<Frames>();
  std::shared_ptr<Stops> stops = std::make_shared<Stops>();
  std::shared_ptr<exec::SerialQueue> queue =
      std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);

  Running(const backend::ImageCopyCompositor& c, std::shared_ptr<const WaylandContentFilter> filter) {
    stream = makeWaylandStream(addressOf(c), std::move(filter), settings(64, 48), stops,
                               std::make_shared<pulse::PulseAudioSource>());
    EXPECT_FALSE(stream->addStreamOutput(frames, StreamOutputType::screen, queue));
    const auto started = run([&](CompletionWithError done) { stream->startCapture(std::move(done)); });
    EXPECT_FALSE(started) << started->localizedDescription;
  }
  std::size_t completeCount() {
    const std::lock_guard lock(frames->mutex);
    return frames->complete.size();
  }
};

TEST(WaylandImageCopyTest, CopiesComeOnlyWhenTheSourceChangesAndFollowAResize) {
  for (const bool toplevel : {false, true}) {
    SCOPED_TRACE(toplevel ? "the toplevel" : "the output");
    backend::ImageCopyCompositor compositor(80, 60, kGreen);
    ASSERT_FALSE(compositor.path().empty());
    Running r(compositor, toplevel ? toplevelFilter() : outputFilter());
    ASSERT_TRUE(r.frames->waitFor([&] { return r.frames->complete.size() == 1; }, 5s));
    // Still: idle frames only, and the compositor made one copy.
    ASSERT_TRUE(r.frames->waitFor([&] { return r.frames->statuses.size() >= 10; }, 5s));
    EXPECT_EQ(r.completeCount(), 1U);
    EXPECT_EQ(compositor.copiesMade(), 1);

    compositor.change(kRed);
    ASSERT_TRUE(r.frames->waitFor([&] { return r.frames->complete.size() == 2; }, 5s));
    EXPECT_EQ(compositor.copiesMade(), 2);

    // A resize refuses the copy in flight; the stream asks again into a
    // buffer of the new size and shows the next change.
    // (The stream asks for its next copy once it has drawn the last one:
    // waiting for the compositor to hold it makes the resize find it.)
    ASSERT_TRUE(compositor.waitForPendingCopy(5s));
    compositor.resize(120, 90);
    EXPECT_EQ(compositor.copiesRefused(), 1) << "the copy in flight when the size changed";
    compositor.change(kGreen);
    // The resized source may be copied once more before the change (it
    // is new to the compositor's damage): a frame of the old colour.
    ASSERT_TRUE(
        r.frames->waitFor([&] { return r.frames->complete.size() >= 3 && r.frames->complete.back() == kGreen; }, 5s))
        << "no frame of the change after the resize";
    EXPECT_EQ(compositor.copiesRefused(), 1) << "the copy after the resize fits";
    ASSERT_FALSE(run([&](CompletionWithError done) { r.stream->stopCapture(std::move(done)); }));
    const std::lock_guard lock(r.frames->mutex);
    const auto& seen = r.frames->complete;
    EXPECT_TRUE(seen == (std::vector<std::uint32_t>{kGreen, kRed, kGreen}) ||
                seen == (std::vector<std::uint32_t>{kGreen, kRed, kRed, kGreen}))
        << seen.size() << " complete frames";
  }
}

TEST(WaylandImageCopyTest, AStoppedSourceEndsTheStreamWithWhatWent) {
  struct Case {
    const char* name;
    bool toplevel;
    bool close;  // the toplevel closes, else the compositor stops the sessions
    std::string error;
  };
  const std::string closed = "window " + std::to_string(windowIdForToplevel("fake-toplevel")) + " was closed";
  for (const auto& c : {Case{"output stopped", false, false, "display FAKE-1 is no longer available"},
                        Case{"toplevel stopped", true, false, closed}, Case{"toplevel closed", true, true, closed}}) {
    SCOPED_TRACE(c.name);
    backend::ImageCopyCompositor compositor(80, 60, kGreen);
    Running r(compositor, c.toplevel ? toplevelFilter() : outputFilter());
    ASSERT_TRUE(r.frames->waitFor([&] { return r.frames->complete.size() == 1; }, 5s));
    if (c.close) {
      compositor.closeToplevel();
    } else {
      compositor.stop();
    }
    auto stopped = r.stops->error.get_future();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "the stream did not end";
    EXPECT_EQ(stopped.get(), c.error);
  }
}

TEST(WaylandImageCopyTest, TheToplevelIsListedWithTheSizeOfItsCopiesAndItsStillIsItsOwn) {
  backend::ImageCopyCompositor compositor(90, 70, kRed);
  WaylandCaptureService service(WaylandSettings{addressOf(compositor), ""},
                                std::make_shared<pulse::PulseAudioSource>());
  std::promise<Result<std::shared_ptr<const ShareableContent>>> listed;
  service.getShareableContent(false, true, [&](auto r) { listed.set_value(std::move(r)); });
  auto content = listed.get_future().get();
  ASSERT_TRUE(content) << content.error().localizedDescription;
  ASSERT_EQ((*content)->displays.size(), 1U);
  ASSERT_EQ((*content)->windows.size(), 1U) << "windows come from the list, without sway's IPC";
  const auto& w = *(*content)->windows.front();
  EXPECT_EQ(w.windowID, windowIdForToplevel("fake-toplevel"));
  EXPECT_EQ(w.title, "Fake");
  ASSERT_TRUE(w.owningApplication);
  EXPECT_EQ(w.owningApplication->bundleIdentifier, "fake.app");
  EXPECT_EQ(w.frame.width, 90);
  EXPECT_EQ(w.frame.height, 70);
  EXPECT_TRUE(w.isOnScreen);

  auto configuration = service.makeStreamConfiguration();
  configuration->setWidth(46);
  configuration->setHeight(36);
  std::promise<Result<std::shared_ptr<const Image>>> still;
  service.captureImage(service.makeWindowFilter((*content)->windows.front()), *configuration,
                       [&](auto r) { still.set_value(std::move(r)); });
  auto image = still.get_future().get();
  ASSERT_TRUE(image) << image.error().localizedDescription;
  EXPECT_EQ((*image)->pixels().width, 46);
  EXPECT_TRUE(shows((*image)->pixels(), kRed));
}

}  // namespace
}  // namespace vesk::platform::wayland
