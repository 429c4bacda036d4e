// The X11 capture engine against a private Xvfb: display and window streams,
// pacing, change tracking, buffer limits, stops, still images, the fallback
// without shared memory, and clean-up of shared memory segments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "exec/serial_queue.h"
#include "platform/capture_core/pixels.h"
#include "platform/pulse/pulse_audio_source.h"
#include "platform/x11/capture_grabber.h"
#include "platform/x11/connection_pool.h"
#include "platform/x11/x11_capture_service.h"
#include "platform/x11/x11_stream.h"
#include "pulse_server.h"
#include "x_server.h"

namespace vesk::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A colour (0xRRGGBB) as read back from a frame. Equal within a few levels
// per channel: libyuv's bilinear filter turns 255 into 253.
struct Rgb {
  std::uint32_t value = 0;
};
bool operator==(Rgb a, Rgb b) {
  for (int shift : {0, 8, 16}) {
    const int ca = static_cast<int>((a.value >> shift) & 0xff);
    const int cb = static_cast<int>((b.value >> shift) & 0xff);
    if (std::abs(ca - cb) > 3) return false;
  }
  return true;
}
std::ostream& operator<<(std::ostream& out, Rgb c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%06x", c.value);
  return out << text;
}

constexpr Rgb kRed{0xff0000};
constexpr Rgb kGreen{0x00ff00};
constexpr Rgb kBlue{0x0000ff};
constexpr Rgb kYellow{0xffff00};

// --- A test's own X client -------------------------------------------------

template <class T>
using Owned = std::unique_ptr<T, decltype(&std::free)>;

// Makes windows and moves the pointer on the test server, the way an
// application would, on a connection of its own.
class Client {
 public:
  explicit Client(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) == 0) screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { xcb_disconnect(c_); }

  bool ok() const { return screen_ != nullptr; }
  xcb_window_t root() const { return screen_->root; }

  // A mapped window filled with the colour (0xRRGGBB) by the server itself.
  xcb_window_t window(int x, int y, int w, int h, Rgb rgb, bool mapped = true) {
    const xcb_window_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {rgb.value, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    if (mapped) map(id);
    sync();
    return id;
  }
  void map(xcb_window_t w) {
    xcb_map_window(c_, w);
    sync();
  }
  void unmap(xcb_window_t w) {
    xcb_unmap_window(c_, w);
    sync();
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  void raise(xcb_window_t w) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
  }
  void resize(xcb_window_t w, int width, int height) {
    const std::uint32_t size[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    sync();
  }
  // Repaints the window in a new colour.
  void paint(xcb_window_t w, Rgb rgb) {
    xcb_change_window_attributes(c_, w, XCB_CW_BACK_PIXEL, &rgb.value);
    xcb_clear_area(c_, 0, w, 0, 0, 0, 0);
    sync();
  }
  // Shows a width x height cursor of premultiplied ARGB pixels, with its
  // hotspot at (hotX, hotY), over the root and every window that sets none.
  // False when the server cannot make one (no Render, no depth 32).
  bool setArgbCursor(int width, int height, const std::vector<std::uint32_t>& argb, int hotX, int hotY) {
    Owned<xcb_render_query_version_reply_t> version(
        xcb_render_query_version_reply(c_, xcb_render_query_version(c_, 0, 11), nullptr), &std::free);
    Owned<xcb_render_query_pict_formats_reply_t> formats(
        xcb_render_query_pict_formats_reply(c_, xcb_render_query_pict_formats(c_), nullptr), &std::free);
    if (!version || !formats) return false;
    xcb_render_pictformat_t argb32 = 0;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem > 0;
         xcb_render_pictforminfo_next(&it)) {
      const xcb_render_directformat_t& d = it.data->direct;
      if (it.data->depth == 32 && it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && d.alpha_mask == 0xff &&
          d.alpha_shift == 24 && d.red_shift == 16 && d.green_shift == 8 && d.blue_shift == 0) {
        argb32 = it.data->id;
      }
    }
    if (argb32 == 0) return false;
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_create_pixmap(c_, 32, pixmap, screen_->root, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height));
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, pixmap, 0, nullptr);
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(width),
                  static_cast<std::uint16_t>(height), 0, 0, 0, 32, static_cast<std::uint32_t>(argb.size() * 4),
                  reinterpret_cast<const std::uint8_t*>(argb.data()));
    const xcb_render_picture_t picture = xcb_generate_id(c_);
    xcb_render_create_picture(c_, picture, pixmap, argb32, 0, nullptr);
    const xcb_cursor_t cursor = xcb_generate_id(c_);
    xcb_render_create_cursor(c_, cursor, picture, static_cast<std::uint16_t>(hotX), static_cast<std::uint16_t>(hotY));
    xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &cursor);
    xcb_render_free_picture(c_, picture);
    xcb_free_gc(c_, gc);
    xcb_free_pixmap(c_, pixmap);
    sync();
    return true;
  }

  void warpPointer(int x, int y) {
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
  }
  // The X server's process, from the other end of the socket.
  pid_t serverPid() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(xcb_get_file_descriptor(c_), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return cred.pid;
  }
  void sync() {
    Owned<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr), &std::free);
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
};

// --- Recording outputs and delegates ---------------------------------------

std::int64_t statusOf(const SampleBuffer& buffer) {
  const AttachmentsArray* attachments = buffer.sampleAttachmentsArray();
  if (attachments == nullptr || attachments->empty() || !attachments->front()) return -1;
  const auto it = attachments->front()->find(kFrameInfoStatus);
  return it == attachments->front()->end() ? -1 : std::get<std::int64_t>(it->second);
}

// The colour of a BGRA pixel.
Rgb rgbAt(const PixelView& v, int x, int y) {
  const std::uint8_t* p = v.data + static_cast<std::size_t>(y) * v.bytesPerRow + static_cast<std::size_t>(x) * 4;
  return Rgb{(std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]};
}

std::uint8_t alphaAt(const PixelView& v, int x, int y) {
  return v.data[static_cast<std::size_t>(y) * v.bytesPerRow + static_cast<std::size_t>(x) * 4 + 3];
}

struct Delivery {
  std::int64_t status = -1;
  bool hasImage = false;
  int width = 0;
  int height = 0;
  std::vector<Rgb> probes;  // colours at the recorder's probe points
  bool opaque = true;
  StreamOutputType type = StreamOutputType::screen;
  std::int64_t samples = 0;    // audio: frames in the block
  std::uint32_t channels = 0;  // audio: channels per frame
  bool floatSamples = false;   // audio: 32-bit float
  Clock::time_point at;
};

// A screen output that records what arrives; optionally holds the buffers.
class Recorder : public StreamOutput {
 public:
  // Probe points as fractions of the frame's width and height.
  explicit Recorder(std::vector<std::pair<double, double>> probes = {{0.5, 0.5}}) : probePoints_(std::move(probes)) {}

  void didOutputSampleBuffer(Stream&, const std::shared_ptr<SampleBuffer>& buffer, StreamOutputType type) override {
    Delivery d;
    d.at = Clock::now();
    d.status = statusOf(*buffer);
    d.type = type;
    d.samples = buffer->numSamples();
    if (const FormatDescription* f = buffer->formatDescription(); f && f->streamBasicDescription) {
      d.channels = f->streamBasicDescription->channelsPerFrame;
      d.floatSamples = (f->streamBasicDescription->formatFlags & kAudioFormatFlagIsFloat) != 0 &&
                       f->streamBasicDescription->bitsPerChannel == 32;
    }
    if (const PixelBuffer* image = buffer->imageBuffer()) {
      const PixelView v = image->pixels();
      d.hasImage = true;
      d.width = v.width;
      d.height = v.height;
      for (const auto& [fx, fy] : probePoints_) {
        const int x = std::min(v.width - 1, static_cast<int>(fx * v.width));
        const int y = std::min(v.height - 1, static_cast<int>(fy * v.height));
        d.probes.push_back(rgbAt(v, x, y));
        d.opaque = d.opaque && alphaAt(v, x, y) == 0xff;
      }
    }
    const std::lock_guard lock(mutex_);
    if (hold_) held_.push_back(buffer);
    deliveries_.push_back(std::move(d));
    changed_.notify_all();
  }

  void setHold(bool hold) {
    const std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  void releaseHeld(std::size_t n) {
    std::vector<std::shared_ptr<SampleBuffer>> released;
    {
      const std::lock_guard lock(mutex_);
      n = std::min(n, held_.size());
      released.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  std::vector<Delivery> deliveries() const {
    const std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return deliveries_.size();
  }

  // Waits until `pred` holds for the deliveries from index `from` on; returns
  // the index of the delivery that made it hold, or none on timeout.
  std::optional<std::size_t> waitFor(std::size_t from, const std::function<bool(const Delivery&)>& pred,
                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < deliveries_.size(); ++i) {
        if (pred(deliveries_[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return deliveries_.size() >= n; });
  }

 private:
  std::vector<std::pair<double, double>> probePoints_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  std::vector<std::shared_ptr<SampleBuffer>> held_;
  bool hold_ = false;
};

bool isComplete(const Delivery& d) { return d.status == static_cast<std::int64_t>(FrameStatus::complete); }

class DelegateRecorder : public StreamDelegate {
 public:
  void didStopWithError(Stream&, const Error& error) override {
    const std::lock_guard lock(mutex_);
    errors_.push_back(error.localizedDescription);
    at_ = Clock::now();
    changed_.notify_all();
  }
  bool waitForError(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !errors_.empty(); });
  }
  std::vector<std::string> errors() const {
    const std::lock_guard lock(mutex_);
    return errors_;
  }
  Clock::time_point at() const {
    const std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> errors_;
  Clock::time_point at_;
};

// --- Set-up -----------------------------------------------------------------

StreamConfiguration::Settings settings(int width, int height, int fps = 30, bool cursor = false, int depth = 3) {
  StreamConfiguration::Settings s;
  s.width = width;
  s.height = height;
  s.minimumFrameInterval = MediaTime{1, fps};
  s.showsCursor = cursor;
  s.queueDepth = depth;
  return s;
}

std::shared_ptr<X11ContentFilter> displayFilter(int width, int height) {
  auto f = std::make_shared<X11ContentFilter>();
  f->kind = X11ContentFilter::Kind::display;
  f->display.width = width;
  f->display.height = height;
  f->display.name = "screen";
  return f;
}

std::shared_ptr<X11ContentFilter> windowFilter(xcb_window_t w) {
  auto f = std::make_shared<X11ContentFilter>();
  f->kind = X11ContentFilter::Kind::window;
  f->window.windowID = w;
  f->window.client = w;
  f->window.frameWindow = w;
  return f;
}

std::optional<Error> startAndWait(Stream& stream) {
  auto done = std::make_shared<std::promise<std::optional<Error>>>();
  auto result = done->get_future();
  stream.startCapture([done](std::optional<Error> e) { done->set_value(std::move(e)); });
  if (result.wait_for(10s) != std::future_status::ready) return Error{"start did not complete"};
  return result.get();
}

// Stops and waits for the completion; false when it did not come in time.
bool stopAndWait(Stream& stream, std::chrono::milliseconds timeout = 5000ms) {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  stream.stopCapture([done](std::optional<Error>) { done->set_value(); });
  return result.wait_for(timeout) == std::future_status::ready;
}

// SysV segments this process created: how many, and how many of them are not
// yet marked for removal.
struct Segments {
  int total = 0;
  int notMarked = 0;
};
Segments ourSegments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  Segments s;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key = 0, shmid = 0, size = 0, cpid = 0;
    std::string perms;
    fields >> key >> shmid >> perms >> size >> cpid;
    if (cpid != ::getpid()) continue;
    ++s.total;
    constexpr long kDest = 01000;  // SHM_DEST
    if ((std::stol(perms, nullptr, 8) & kDest) == 0) ++s.notMarked;
  }
  return s;
}

class X11Capture : public ::testing::Test {
 protected:
  void startServer(backend::XServerOptions options = {}) {
    std::string error;
    options.width = kScreenWidth;
    options.height = kScreenHeight;
    server_ = backend::XServer::start(options, &error);
    ASSERT_TRUE(server_) << error;
    auth_.emplace("XAUTHORITY", server_->authFile());
    client_ = std::make_unique<Client>(server_->display());
    ASSERT_TRUE(client_->ok());
    // Cover the root's default pattern: left half red, right half blue.
    client_->window(0, 0, kScreenWidth / 2, kScreenHeight, kRed);
    client_->window(kScreenWidth / 2, 0, kScreenWidth / 2, kScreenHeight, kBlue);
    client_->warpPointer(kScreenWidth - 1, kScreenHeight - 1);
  }
  void SetUp() override { startServer(); }
  void TearDown() override {
    for (auto& s : streams_) stopAndWait(*s);
    streams_.clear();
    client_.reset();
    server_.reset();
    auth_.reset();
  }

  // A started stream whose frames go to `out` on a queue of its own.
  std::shared_ptr<Stream> stream(std::shared_ptr<const X11ContentFilter> filter, const StreamConfiguration::Settings& s,
                                 std::shared_ptr<Recorder> out,
                                 std::shared_ptr<StreamDelegate> delegate = std::make_shared<DelegateRecorder>()) {
    auto stream = makeX11Stream(server_->address(), std::move(filter), s, std::move(delegate),
                                std::make_shared<pulse::PulseAudioSource>());
    auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
    EXPECT_FALSE(stream->addStreamOutput(out, StreamOutputType::screen, queue));
    if (auto error = startAndWait(*stream)) {
      ADD_FAILURE() << "start failed: " << error->localizedDescription;
      return nullptr;
    }
    streams_.push_back(stream);
    return stream;
  }

  static constexpr int kScreenWidth = 640;
  static constexpr int kScreenHeight = 480;
  std::unique_ptr<backend::XServer> server_;
  std::optional<backend::ScopedEnv> auth_;
  std::unique_ptr<Client> client_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

// --- Display streams ------------------------------------------------------

TEST_F(X11Capture, DisplayFramesHaveTheConfiguredSizeAndContent) {
  struct Case {
    const char* name;
    int width, height;
  };
  for (const Case& c : {Case{"same size", kScreenWidth, kScreenHeight}, Case{"downscaled", 320, 180},
                        Case{"upscaled", 800, 600}, Case{"odd size", 333, 201}}) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<Recorder>(std::vector<std::pair<double, double>>{{0.25, 0.5}, {0.75, 0.5}});
    auto s = stream(displayFilter(kScreenWidth, kScreenHeight), settings(c.width, c.height), out);
    ASSERT_TRUE(s);
    const auto first = out->waitFor(0, isComplete, 3000ms);
    ASSERT_TRUE(first) << "no complete frame";
    const Delivery d = out->deliveries()[*first];
    EXPECT_EQ(*first, 0u) << "the first frame of a stream is complete";
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.probes, (std::vector<Rgb>{kRed, kBlue}));
    // A grab at the screen's own size keeps the server's padding byte; a
    // scaled frame is made opaque on the way.
    if (c.width != kScreenWidth || c.height != kScreenHeight) {
      EXPECT_TRUE(d.opaque);
    }
    EXPECT_TRUE(stopAndWait(*s));
  }
}

TEST_F(X11Capture, FramesArriveAtTheConfiguredRateAndNoFaster) {
  for (int fps : {10, 25}) {
    SCOPED_TRACE(fps);
    auto out = std::make_shared<Recorder>();
    auto s = stream(displayFilter(kScreenWidth, kScreenHeight), settings(320, 240, fps), out);
    ASSERT_TRUE(s);
    ASSERT_TRUE(out->waitForCount(1, 3000ms));
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(stopAndWait(*s));
    const auto all = out->deliveries();
    ASSERT_GE(all.size(), 2u);
    const double seconds = std::chrono::duration<double>(all.back().at - all.front().at).count();
    const double rate = static_cast<double>(all.size() - 1) / seconds;
    EXPECT_NEAR(rate, fps, fps * 0.2) << all.size() << " frames in " << seconds << " s";
    // Never two frame times within one interval (allowing for queue jitter).
    const auto interval = std::chrono::duration<double>(1.0 / fps);
    for (std::size_t i = 1; i < all.size(); ++i) {
      EXPECT_GT(std::chrono::duration<double>(all[i].at - all[i - 1].at).count(), interval.count() * 0.5);
    }
  }
}

TEST_F(X11Capture, StaticContentIsIdleUntilSomethingChanges) {
  // Red like the background around it, so only a repaint shows it.
  const xcb_window_t painted = client_->window(100, 180, 120, 120, kRed);
  std::vector<xcb_window_t> added;
  struct Case {
    const char* name;
    bool showsCursor;
    std::function<void()> change;
    bool expectComplete;
    Rgb centreAfter;  // checked without the pointer only
  };
  const Case cases[] = {
      {"a window is repainted", false, [&] { client_->paint(painted, kGreen); }, true, kGreen},
      {"a window appears", false, [&] { added.push_back(client_->window(140, 220, 40, 40, kYellow)); }, true, kYellow},
      {"the shown pointer moves", true, [&] { client_->warpPointer(100, 100); }, true, kRed},
      {"the hidden pointer moves", false, [&] { client_->warpPointer(100, 100); }, false, kRed},
      {"a change outside the display", false, [&] { added.push_back(client_->window(500, 100, 50, 50, kYellow)); },
       false, kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->warpPointer(kScreenWidth - 1, kScreenHeight - 1);
    // The left half only: the right half is none of this display's business.
    auto filter = displayFilter(kScreenWidth / 2, kScreenHeight);
    filter->display.name.clear();
    auto out = std::make_shared<Recorder>();
    auto s = stream(filter, settings(320, 480, 30, c.showsCursor), out);
    ASSERT_TRUE(s);
    ASSERT_TRUE(out->waitFor(0, isComplete, 3000ms));
    ASSERT_TRUE(out->waitForCount(6, 3000ms));
    const auto before = out->deliveries();
    for (std::size_t i = 1; i < before.size(); ++i) {
      EXPECT_EQ(before[i].status, static_cast<std::int64_t>(FrameStatus::idle)) << "frame " << i;
      EXPECT_FALSE(before[i].hasImage);
    }
    const std::size_t mark = out->count();
    c.change();
    const auto next = out->waitFor(
        mark, [&](const Delivery& d) { return isComplete(d) && (c.showsCursor || d.probes.front() == c.centreAfter); },
        c.expectComplete ? 2000ms : 500ms);
    EXPECT_EQ(next.has_value(), c.expectComplete);
    EXPECT_TRUE(stopAndWait(*s));
    // Back to the red centre for the next case.
    client_->paint(painted, kRed);
    for (const xcb_window_t w : added) client_->destroy(w);
    added.clear();
  }
}

TEST_F(X11Capture, NoFrameWhileTheOutputHoldsEveryBuffer) {
  for (int depth : {1, 3}) {
    SCOPED_TRACE(depth);
    auto out = std::make_shared<Recorder>();
    out->setHold(true);
    auto s = stream(displayFilter(kScreenWidth, kScreenHeight), settings(160, 120, 50, false, depth), out);
    ASSERT_TRUE(s);
    ASSERT_TRUE(out->waitForCount(static_cast<std::size_t>(depth), 3000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(out->count(), static_cast<std::size_t>(depth)) << "a frame without a free buffer";
    out->setHold(false);
    out->releaseHeld(1);
    EXPECT_TRUE(out->waitForCount(static_cast<std::size_t>(depth) + 1, 2000ms)) << "no frame after a release";
    EXPECT_TRUE(stopAndWait(*s));
    out->releaseHeld(static_cast<std::size_t>(depth));
  }
}

TEST_F(X11Capture, NothingArrivesAfterTheStopCompleted) {
  auto out = std::make_shared<Recorder>();
  auto s = stream(displayFilter(kScreenWidth, kScreenHeight), settings(320, 240, 60), out);
  ASSERT_TRUE(s);
  ASSERT_TRUE(out->waitForCount(3, 3000ms));
  ASSERT_TRUE(stopAndWait(*s));
  const std::size_t atStop = out->count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(out->count(), atStop);
  // A second stop completes too, and a stopped stream does not start again.
  EXPECT_TRUE(stopAndWait(*s));
  EXPECT_TRUE(startAndWait(*s).has_value());
}

// An output that blocks in its callback, like a write to a host that stopped
// reading: the stop must not wait for it.
class BlockingOutput : public StreamOutput {
 public:
  void didOutputSampleBuffer(Stream&, const std::shared_ptr<SampleBuffer>&, StreamOutputType) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 3s, [&] { return entered_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(X11Capture, StopDoesNotWaitForABlockedOutput) {
  auto out = std::make_shared<BlockingOutput>();
  auto queue = std::make_shared<exec::SerialQueue>("test.blocked", exec::Priority::userInteractive);
  auto s = makeX11Stream(server_->address(), displayFilter(kScreenWidth, kScreenHeight), settings(160, 120),
                         std::make_shared<DelegateRecorder>(), std::make_shared<pulse::PulseAudioSource>());
  ASSERT_FALSE(s->addStreamOutput(out, StreamOutputType::screen, queue));
  ASSERT_FALSE(startAndWait(*s));
  ASSERT_TRUE(out->waitEntered());
  EXPECT_TRUE(stopAndWait(*s, 2000ms));
  out->release();
}

TEST_F(X11Capture, OutputsOfOtherTypesAreRefused) {
  auto s = makeX11Stream(server_->address(), displayFilter(kScreenWidth, kScreenHeight), settings(160, 120),
                         std::make_shared<DelegateRecorder>(), std::make_shared<pulse::PulseAudioSource>());
  auto queue = std::make_shared<exec::SerialQueue>("test.other", exec::Priority::userInteractive);
  EXPECT_TRUE(s->addStreamOutput(std::make_shared<Recorder>(), static_cast<StreamOutputType>(2), queue));
  EXPECT_TRUE(s->addStreamOutput(nullptr, StreamOutputType::screen, queue));
}

TEST_F(X11Capture, StartFailsClearly) {
  struct Case {
    const char* name;
    std::string display;
    std::shared_ptr<X11ContentFilter> filter;
    StreamConfiguration::Settings settings;
    std::string expected;
  };
  auto offScreen = displayFilter(100, 100);
  offScreen->display.x = 5000;
  offScreen->display.name.clear();
  const Case cases[] = {
      {"no such server", ":4095", displayFilter(100, 100), settings(160, 120), "4095"},
      {"no such window", "", windowFilter(0x7fffff), settings(160, 120), "window 8388607 was closed"},
      {"display off the screen", "", offScreen, settings(160, 120), "no longer on the screen"},
      {"zero size", "", displayFilter(100, 100), settings(0, 120), "width and height"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<DelegateRecorder>();
    auto s = makeX11Stream(c.display.empty() ? server_->address() : ServerAddress{c.display, server_->authFile()},
                           c.filter, c.settings, delegate, std::make_shared<pulse::PulseAudioSource>());
    auto queue = std::make_shared<exec::SerialQueue>("test.fail", exec::Priority::userInteractive);
    auto out = std::make_shared<Recorder>();
    ASSERT_FALSE(s->addStreamOutput(out, StreamOutputType::screen, queue));
    const auto error = startAndWait(*s);
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription.find(c.expected), std::string::npos) << error->localizedDescription;
    EXPECT_TRUE(stopAndWait(*s));
    EXPECT_EQ(out->count(), 0u);
    EXPECT_TRUE(delegate->errors().empty()) << "a failed start is reported by its completion only";
  }
}

TEST_F(X11Capture, ScreenChangesKeepTheOutputSizeOrStopWhenTheDisplayGoes) {
  struct Case {
    const char* name;
    const char* before;      // xrandr arguments run before the stream, ';' between commands
    const char* monitor;     // the display's monitor
    int width;               // its width (from the left edge, full height)
    const char* change;      // xrandr arguments run while it streams
    std::vector<Rgb> after;  // at 0.1 and 0.7 across, once changed; empty: the stream stops
  };
  const Case cases[] = {
      // At 0.7 across: blue on the full screen, red once it is 400 wide.
      {"screen shrinks",
       "",
       "screen",
       kScreenWidth,
       "--newmode m400 0 400 0 0 0 300 0 0 0;--addmode screen m400;--output screen --mode m400",
       {kRed, kRed}},
      {"monitor removed", "--setmonitor left 320/1x480/1+0+0 none", "left", 320, "--delmonitor left", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    const auto xrandr = [&](const std::string& steps) {
      const std::string env = "DISPLAY=" + server_->display() + " XAUTHORITY=" + server_->authFile() + " xrandr ";
      std::string command;
      std::istringstream in(steps);
      for (std::string step; std::getline(in, step, ';');) command += (command.empty() ? "" : " && ") + env + step;
      return command.empty() || std::system(command.c_str()) == 0;
    };
    ASSERT_TRUE(xrandr(c.before));
    auto filter = displayFilter(c.width, kScreenHeight);
    filter->display.name = c.monitor;
    auto out = std::make_shared<Recorder>(std::vector<std::pair<double, double>>{{0.1, 0.5}, {0.7, 0.5}});
    auto delegate = std::make_shared<DelegateRecorder>();
    auto s = stream(filter, settings(320, 240), out, delegate);
    ASSERT_TRUE(s);
    const auto first = out->waitFor(0, isComplete, 3000ms);
    ASSERT_TRUE(first);
    const std::vector<Rgb> before =
        c.width == kScreenWidth ? std::vector<Rgb>{kRed, kBlue} : std::vector<Rgb>{kRed, kRed};
    EXPECT_EQ(out->deliveries()[*first].probes, before);
    const std::size_t mark = out->count();
    ASSERT_TRUE(xrandr(c.change));
    if (c.after.empty()) {
      ASSERT_TRUE(delegate->waitForError(2000ms));
      EXPECT_EQ(delegate->errors(),
                std::vector<std::string>{"display " + std::string(c.monitor) + " is no longer available"});
      continue;
    }
    const auto after = out->waitFor(
        mark, [&](const Delivery& d) { return isComplete(d) && d.probes == c.after; }, 2000ms);
    ASSERT_TRUE(after) << "no frame of the changed display";
    const Delivery d = out->deliveries()[*after];
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    EXPECT_TRUE(delegate->errors().empty());
  }
}

// --- Window streams ---------------------------------------------------------

TEST_F(X11Capture, CoveredWindowShowsItsOwnContents) {
  const xcb_window_t green = client_->window(100, 100, 200, 150, kGreen);
  auto out = std::make_shared<Recorder>(std::vector<std::pair<double, double>>{{0.1, 0.1}, {0.5, 0.5}, {0.9, 0.9}});
  auto s = stream(windowFilter(green), settings(400, 300), out);
  ASSERT_TRUE(s);
  ASSERT_TRUE(out->waitFor(0, isComplete, 3000ms));
  // Another window on top, covering it entirely.
  const xcb_window_t cover = client_->window(50, 50, 400, 300, kYellow);
  client_->raise(cover);
  client_->paint(green, kBlue);  // and it changes while covered
  const std::size_t mark = out->count();
  const auto covered = out->waitFor(
      mark, [](const Delivery& d) { return isComplete(d) && d.probes.front() == kBlue; }, 2000ms);
  ASSERT_TRUE(covered);
  const Delivery d = out->deliveries()[*covered];
  EXPECT_EQ(d.width, 400);
  EXPECT_EQ(d.height, 300);
  EXPECT_EQ(d.probes, (std::vector<Rgb>{kBlue, kBlue, kBlue}));
}

TEST_F(X11Capture, ResizedWindowIsFollowedAtTheSameOutputSize) {
  const xcb_window_t w = client_->window(10, 10, 200, 100, kGreen);
  auto out = std::make_shared<Recorder>(std::vector<std::pair<double, double>>{{0.05, 0.05}, {0.95, 0.95}});
  auto delegate = std::make_shared<DelegateRecorder>();
  auto s = stream(windowFilter(w), settings(200, 100), out, delegate);
  ASSERT_TRUE(s);
  ASSERT_TRUE(out->waitFor(0, isComplete, 3000ms));
  for (auto [width, height] : {std::pair{400, 300}, std::pair{50, 20}, std::pair{300, 120}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    client_->resize(w, width, height);
    client_->paint(w, kYellow);
    const std::size_t mark = out->count();
    const auto after = out->waitFor(
        mark, [](const Delivery& d) { return isComplete(d) && d.probes.back() == kYellow; }, 2000ms);
    ASSERT_TRUE(after);
    const Delivery d = out->deliveries()[*after];
    EXPECT_EQ(d.width, 200);
    EXPECT_EQ(d.height, 100);
    EXPECT_EQ(d.probes.front(), kYellow);
    client_->paint(w, kGreen);
  }
  EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(X11Capture, UnmappedWindowGivesNoCompleteFramesUntilMappedAgain) {
  const xcb_window_t w = client_->window(10, 10, 120, 80, kGreen);
  auto out = std::make_shared<Recorder>();
  auto delegate = std::make_shared<DelegateRecorder>();
  auto s = stream(windowFilter(w), settings(120, 80, 30), out, delegate);
  ASSERT_TRUE(s);
  ASSERT_TRUE(out->waitFor(0, isComplete, 3000ms));
  client_->unmap(w);
  std::this_thread::sleep_for(100ms);  // frames already on their way
  const std::size_t mark = out->count();
  ASSERT_TRUE(out->waitForCount(mark + 5, 2000ms)) << "the stream should go on while the window is away";
  const auto hidden = out->deliveries();
  for (std::size_t i = mark; i < hidden.size(); ++i) {
    EXPECT_EQ(hidden[i].status, static_cast<std::int64_t>(FrameStatus::suspended));
    EXPECT_FALSE(hidden[i].hasImage);
  }
  client_->map(w);
  const auto back = out->waitFor(hidden.size(), isComplete, 2000ms);
  ASSERT_TRUE(back);
  EXPECT_EQ(out->deliveries()[*back].probes.front(), kGreen);
  EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(X11Capture, DestroyedWindowStopsTheStreamOnce) {
  for (const bool unmapFirst : {false, true}) {
    SCOPED_TRACE(unmapFirst ? "unmapped, then destroyed" : "destroyed");
    const xcb_window_t w = client_->window(10, 10, 120, 80, kGreen);
    auto out = std::make_shared<Recorder>();
    auto delegate = std::make_shared<DelegateRecorder>();
    auto s = stream(windowFilter(w), settings(120, 80, 30), out, delegate);
    ASSERT_TRUE(s);
    ASSERT_TRUE(out->waitFor(0, isComplete, 3000ms));
    if (unmapFirst) client_->unmap(w);
    const auto destroyed = Clock::now();
    client_->destroy(w);
    ASSERT_TRUE(delegate->waitForError(2000ms));
    EXPECT_LT(delegate->at() - destroyed, 1s);
    const std::size_t atStop = out->count();
    std::this_thread::sleep_for(300ms);
    const auto errors = delegate->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), "window " + std::to_string(w) + " was closed");
    EXPECT_EQ(out->count(), atStop) << "frames after the stop";
    EXPECT_TRUE(stopAndWait(*s));
    EXPECT_EQ(delegate->errors().size(), 1u);
  }
}

// --- The server going away ------------------------------------------------

TEST_F(X11Capture, ServerKilledStopsTheStreamOnceWithinASecond) {
  auto out = std::make_shared<Recorder>();
  auto delegate = std::make_shared<DelegateRecorder>();
  auto s = stream(displayFilter(kScreenWidth, kScreenHeight), settings(160, 120, 30), out, delegate);
  ASSERT_TRUE(s);
  ASSERT_TRUE(out->waitFor(0, isComplete, 3000ms));
  const pid_t pid = client_->serverPid();
  ASSERT_GT(pid, 0);
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(delegate->waitForError(1000ms)) << "no stop within a second";
  EXPECT_LT(delegate->at() - killed, 1s);
  std::this_thread::sleep_for(200ms);
  const auto errors = delegate->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.front(), "X server connection lost");
  EXPECT_TRUE(stopAndWait(*s));
  EXPECT_EQ(delegate->errors().size(), 1u);
  EXPECT_EQ(ourSegments().total, 0) << "a segment outlived its stream";
}

// --- Shared memory ---------------------------------------------------------

TEST_F(X11Capture, SharedMemoryIsMarkedForRemovalAndGoneAfterTheStop) {
  ASSERT_EQ(ourSegments().total, 0);
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "display");
    auto filter =
        window ? windowFilter(client_->window(20, 20, 100, 100, kGreen)) : displayFilter(kScreenWidth, kScreenHeight);
    auto out = std::make_shared<Recorder>();
    auto s = stream(filter, settings(160, 120), out);
    ASSERT_TRUE(s);
    ASSERT_TRUE(out->waitFor(0, isComplete, 3000ms));
    const Segments running = ourSegments();
    EXPECT_EQ(running.total, 1) << "one segment, reused for every frame";
    EXPECT_EQ(running.notMarked, 0) << "a segment not marked for removal";
    ASSERT_TRUE(stopAndWait(*s));
    EXPECT_EQ(ourSegments().total, 0);
  }
}

// Memory of a frame's size that the X server may write grabs into: a memory
// file mapped here, as a frame pool's frames are.
class MappedFrame {
 public:
  explicit MappedFrame(std::size_t size) : fd_(::memfd_create("vesk-test-frame", MFD_CLOEXEC)), size_(size) {
    if (fd_.get() < 0 || ::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (p != MAP_FAILED) data_ = static_cast<std::uint8_t*>(p);
  }
  MappedFrame(const MappedFrame&) = delete;
  MappedFrame& operator=(const MappedFrame&) = delete;
  ~MappedFrame() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::uint8_t* data() const { return data_; }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
};

// Frames the server writes grabs into directly are attached to it once
// each: however many grabs go into a pool's frames, the server maps each
// frame's memory once, and none once the grabber and its connection are
// gone.
TEST_F(X11Capture, EachFrameGrabbedIntoDirectlyIsAttachedOnce) {
  constexpr int kFrames = 3, kGrabs = 30;
  const pid_t pid = client_->serverPid();
  ASSERT_GT(pid, 0);
  auto serverMappings = [pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("/memfd:vesk-test-frame") != std::string::npos;
    return n;
  };
  const std::size_t bytesPerRow = std::size_t{kScreenWidth} * 4;
  std::vector<std::unique_ptr<MappedFrame>> frames;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(std::make_unique<MappedFrame>(bytesPerRow * kScreenHeight));
    ASSERT_NE(frames.back()->data(), nullptr);
  }
  {
    auto connection = Connection::open(server_->address());
    ASSERT_TRUE(connection);
    auto grabber = Grabber::open(*connection, *displayFilter(kScreenWidth, kScreenHeight), GrabberOptions{});
    ASSERT_TRUE(grabber);
    for (int i = 0; i < kGrabs; ++i) {
      const MappedFrame& frame = *frames[static_cast<std::size_t>(i % kFrames)];
      const Grabber::Target target{frame.data(), kScreenWidth, kScreenHeight, bytesPerRow, frame.fd()};
      const auto view = (*grabber)->grab(&target);
      ASSERT_TRUE(view) << "grab " << i;
      ASSERT_EQ(view->data, frame.data()) << "grab " << i << " did not land in its frame";
      EXPECT_EQ(rgbAt(*view, kScreenWidth / 4, kScreenHeight / 2), kRed);
    }
    EXPECT_EQ(serverMappings(), kFrames) << "attachments of " << kFrames << " frames after " << kGrabs << " grabs";
  }
  client_->sync();
  const auto deadline = Clock::now() + 2s;
  while (serverMappings() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(serverMappings(), 0) << "attachments outlived their grabber";
}

class X11CaptureWithoutShm : public X11Capture {
 protected:
  void SetUp() override { startServer(backend::XServerOptions{0, 0, {"MIT-SHM"}, false}); }
};

TEST_F(X11CaptureWithoutShm, StreamsThroughGetImage) {
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "display");
    auto filter =
        window ? windowFilter(client_->window(20, 20, 100, 100, kGreen)) : displayFilter(kScreenWidth, kScreenHeight);
    auto out = std::make_shared<Recorder>(std::vector<std::pair<double, double>>{{0.25, 0.5}, {0.75, 0.5}});
    auto s = stream(filter, settings(320, 240), out);
    ASSERT_TRUE(s);
    const auto first = out->waitFor(0, isComplete, 3000ms);
    ASSERT_TRUE(first);
    const Delivery d = out->deliveries()[*first];
    EXPECT_EQ(d.width, 320);
    const std::vector<Rgb> expected = window ? std::vector<Rgb>{kGreen, kGreen} : std::vector<Rgb>{kRed, kBlue};
    EXPECT_EQ(d.probes, expected);
    EXPECT_EQ(ourSegments().total, 0);
    EXPECT_TRUE(stopAndWait(*s));
  }
}

TEST_F(X11CaptureWithoutShm, GrabberKnowsItHasNoSharedMemory) {
  auto connection = Connection::open(server_->address());
  ASSERT_TRUE(connection);
  auto grabber = Grabber::open(*connection, *displayFilter(kScreenWidth, kScreenHeight), GrabberOptions{});
  ASSERT_TRUE(grabber);
  EXPECT_FALSE((*grabber)->usesShm());
  ASSERT_TRUE((*grabber)->grab());
}

TEST_F(X11Capture, GrabberUsesSharedMemoryWhenThereIsSome) {
  auto connection = Connection::open(server_->address());
  ASSERT_TRUE(connection);
  auto grabber = Grabber::open(*connection, *displayFilter(kScreenWidth, kScreenHeight), GrabberOptions{});
  ASSERT_TRUE(grabber);
  EXPECT_TRUE((*grabber)->usesShm());
  const auto view = (*grabber)->grab();
  ASSERT_TRUE(view);
  EXPECT_EQ(rgbAt(*view, 10, 10), kRed);
  EXPECT_EQ(rgbAt(*view, kScreenWidth - 10, 10), kBlue);
  EXPECT_FALSE((*grabber)->changed()) << "nothing changed since the grab";
}

// --- Still images ---------------------------------------------------------

TEST_F(X11Capture, StillImagesHaveTheSizeAndColour) {
  // Below the display's probe points.
  const xcb_window_t green = client_->window(400, 320, 160, 90, kGreen);
  const xcb_window_t cover = client_->window(380, 300, 250, 170, kYellow);
  client_->raise(cover);
  struct Case {
    const char* name;
    std::shared_ptr<X11ContentFilter> filter;
    int width, height;
    Rgb left, right;  // colours at a quarter and three quarters across, halfway down
  };
  const Case cases[] = {
      {"display", displayFilter(kScreenWidth, kScreenHeight), 320, 180, kRed, kBlue},
      {"covered window", windowFilter(green), 320, 180, kGreen, kGreen},
      {"window at its own size", windowFilter(green), 160, 90, kGreen, kGreen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = captureStillImage(server_->address(), *c.filter, settings(c.width, c.height));
    ASSERT_TRUE(image) << image.error().localizedDescription;
    const PixelView v = (*image)->pixels();
    EXPECT_EQ(v.width, c.width);
    EXPECT_EQ(v.height, c.height);
    EXPECT_EQ(rgbAt(v, c.width / 4, c.height / 2), c.left);
    EXPECT_EQ(rgbAt(v, 3 * c.width / 4, c.height / 2), c.right);
    EXPECT_EQ(alphaAt(v, c.width / 2, c.height / 2), 0xff);
  }
  EXPECT_EQ(ourSegments().total, 0) << "still images use no shared memory";
}

TEST_F(X11Capture, StillImageShowsThePointerOnlyWhenAsked) {
  const xcb_window_t green = client_->window(100, 100, 200, 200, kGreen);
  client_->warpPointer(200, 200);  // the window's centre
  struct Case {
    const char* name;
    std::shared_ptr<X11ContentFilter> filter;
    int width, height;
    int x, y;   // where the pointer is in the image
    int reach;  // how far around it to look
  };
  const Case cases[] = {
      {"display", displayFilter(kScreenWidth, kScreenHeight), kScreenWidth, kScreenHeight, 200, 200, 16},
      {"display at half size", displayFilter(kScreenWidth, kScreenHeight), 320, 240, 100, 100, 8},
      {"window", windowFilter(green), 200, 200, 100, 100, 16},
      {"window at double size", windowFilter(green), 400, 400, 200, 200, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Green around the pointer in the display cases too: the window is there.
    for (const bool cursor : {false, true}) {
      SCOPED_TRACE(cursor ? "with pointer" : "without pointer");
      const auto image = captureStillImage(server_->address(), *c.filter, settings(c.width, c.height, 30, cursor));
      ASSERT_TRUE(image) << image.error().localizedDescription;
      const PixelView v = (*image)->pixels();
      int near = 0;
      for (int y = c.y - c.reach; y <= c.y + c.reach; ++y) {
        for (int x = c.x - c.reach; x <= c.x + c.reach; ++x) near += rgbAt(v, x, y) != kGreen ? 1 : 0;
      }
      int far = 0;  // a ring well away from the pointer
      for (int x = c.x - 3 * c.reach; x <= c.x + 3 * c.reach; ++x) far += rgbAt(v, x, c.y - 3 * c.reach) != kGreen;
      EXPECT_EQ(far, 0) << "pointer pixels far from the pointer";
      if (cursor) {
        EXPECT_GT(near, c.reach) << "no pointer drawn at its position";
      } else {
        EXPECT_EQ(near, 0);
      }
    }
  }
}

// The pointer drawn into frames, checked to the byte: a cursor of known
// premultiplied pixels (a little under half alpha, so that an inverted alpha
// shows; distinct red, green and blue) and a known hotspot, over a known
// grey, at 1:1 and at half size. Premultiplied over:
// out = cursor + frame * (255 - alpha) / 255, rounded to the nearest.
TEST_F(X11Capture, ThePointerIsBlendedExactlyAtItsHotspot) {
  constexpr std::uint32_t kCursorPixel = 0x70603010;  // alpha 0x70, red 0x60, green 0x30, blue 0x10
  constexpr int kSide = 8, kHotX = 3, kHotY = 2;
  client_->window(0, 0, kScreenWidth, kScreenHeight, Rgb{0x808080});
  ASSERT_TRUE(
      client_->setArgbCursor(kSide, kSide, std::vector<std::uint32_t>(kSide * kSide, kCursorPixel), kHotX, kHotY));
  client_->warpPointer(100, 50);
  // 0x80 * (255 - 0x70) / 255 = 71.78, rounded 72: each channel is the
  // cursor's plus 72.
  const std::uint8_t blended[3] = {0x10 + 72, 0x30 + 72, 0x60 + 72};  // blue, green, red as in memory
  const std::uint8_t grey[3] = {0x80, 0x80, 0x80};
  struct Case {
    const char* name;
    int width, height;
    int left, top, right, bottom;  // the pointer's pixels in the frame: [left, right) x [top, bottom)
  };
  const Case cases[] = {
      // The image's corner at the pointer minus the hotspot: (97, 48) to (105, 56).
      {"1:1", kScreenWidth, kScreenHeight, 97, 48, 105, 56},
      // Half size: each frame pixel takes the cursor pixel under its centre.
      {"half size", kScreenWidth / 2, kScreenHeight / 2, 48, 24, 52, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = captureStillImage(server_->address(), *displayFilter(kScreenWidth, kScreenHeight),
                                         settings(c.width, c.height, 30, true));
    ASSERT_TRUE(image) << image.error().localizedDescription;
    const PixelView v = (*image)->pixels();
    auto expectPixel = [&](int x, int y, const std::uint8_t(&bgr)[3]) {
      const std::uint8_t* p = v.data + static_cast<std::size_t>(y) * v.bytesPerRow + static_cast<std::size_t>(x) * 4;
      EXPECT_EQ(int{p[0]}, int{bgr[0]}) << "blue at " << x << "," << y;
      EXPECT_EQ(int{p[1]}, int{bgr[1]}) << "green at " << x << "," << y;
      EXPECT_EQ(int{p[2]}, int{bgr[2]}) << "red at " << x << "," << y;
      EXPECT_EQ(int{p[3]}, 0xff) << "alpha at " << x << "," << y;
    };
    for (int y = c.top; y < c.bottom; ++y) {
      for (int x = c.left; x < c.right; ++x) expectPixel(x, y, blended);
    }
    // Just outside the pointer on every side.
    for (int x = c.left - 1; x <= c.right; ++x) {
      expectPixel(x, c.top - 1, grey);
      expectPixel(x, c.bottom, grey);
    }
    for (int y = c.top; y < c.bottom; ++y) {
      expectPixel(c.left - 1, y, grey);
      expectPixel(c.right, y, grey);
    }
  }
}

// Which pixel of the pointer's image each frame pixel shows: an opaque cursor
// whose every pixel differs (red from its row, green from its column), so
// that a frame pixel is exactly the cursor pixel it shows. Scaled, a frame
// pixel shows the cursor pixel under its centre (at half size, frame row 24
// of an image on rows 48 to 55 shows image row 1, not 0). At a corner of the
// screen, with the hotspot inside the image, the part of the image that is
// on the screen is drawn, at 1:1 and scaled.
TEST_F(X11Capture, EveryFramePixelOfThePointerShowsTheCursorPixelUnderItsCentre) {
  constexpr int kSide = 8, kHotX = 3, kHotY = 2;
  auto cursorPixel = [](int x, int y) {
    return 0xff000000u | static_cast<std::uint32_t>(0x10 + 0x20 * y) << 16 |
           static_cast<std::uint32_t>(0x10 + 0x20 * x) << 8 | 0x55u;
  };
  std::vector<std::uint32_t> image;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) image.push_back(cursorPixel(x, y));
  }
  const Rgb grey{0x808080};
  client_->window(0, 0, kScreenWidth, kScreenHeight, grey);
  ASSERT_TRUE(client_->setArgbCursor(kSide, kSide, image, kHotX, kHotY));
  struct Case {
    const char* name;
    int pointerX, pointerY;
    int width, height;  // the frame's size
    // Frame pixels [left, right) x [top, bottom) show cursor pixel
    // (column + step * i, row + step * j) at (left + i, top + j).
    int left, top, right, bottom;
    int column, row, step;
  };
  constexpr int W = kScreenWidth, H = kScreenHeight;
  const Case cases[] = {
      {"1:1", 100, 50, W, H, 97, 48, 105, 56, 0, 0, 1},
      {"half size", 100, 50, W / 2, H / 2, 48, 24, 52, 28, 0, 1, 2},
      {"top left corner", 0, 0, W, H, 0, 0, 5, 6, kHotX, kHotY, 1},
      {"bottom right corner", W - 1, H - 1, W, H, W - 4, H - 3, W, H, 0, 0, 1},
      {"top left corner, half size", 0, 0, W / 2, H / 2, 0, 0, 2, 3, 4, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->warpPointer(c.pointerX, c.pointerY);
    const auto still =
        captureStillImage(server_->address(), *displayFilter(W, H), settings(c.width, c.height, 30, true));
    ASSERT_TRUE(still) << still.error().localizedDescription;
    const PixelView v = (*still)->pixels();
    // The pointer's pixels and a frame of one pixel around them.
    for (int y = std::max(0, c.top - 1); y < std::min(c.height, c.bottom + 1); ++y) {
      for (int x = std::max(0, c.left - 1); x < std::min(c.width, c.right + 1); ++x) {
        const bool pointer = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
        const std::uint32_t expected = pointer
                                           ? cursorPixel(c.column + c.step * (x - c.left), c.row + c.step * (y - c.top))
                                           : (0xff000000u | grey.value);
        std::uint32_t got = 0;
        std::memcpy(&got, v.data + static_cast<std::size_t>(y) * v.bytesPerRow + static_cast<std::size_t>(x) * 4, 4);
        EXPECT_EQ(got, expected) << std::hex << "at " << std::dec << x << "," << y << ": " << std::hex << got
                                 << " instead of " << expected;
      }
    }
  }
}

// A pointer that moves near a captured window but never over it changes
// nothing in its frames: they stay idle; once it is over the window, a
// complete frame shows it.
TEST_F(X11Capture, APointerMovingJustOutsideTheCapturedWindowKeepsFramesIdle) {
  constexpr int kSide = 8, kHot = 0;
  const xcb_window_t green = client_->window(200, 200, 160, 120, kGreen);
  ASSERT_TRUE(client_->setArgbCursor(kSide, kSide, std::vector<std::uint32_t>(kSide * kSide, 0xffffffff), kHot, kHot));
  client_->warpPointer(150, 150);
  auto out = std::make_shared<Recorder>();
  auto s = stream(windowFilter(green), settings(160, 120, 30, true), out);
  ASSERT_TRUE(s);
  ASSERT_TRUE(out->waitFor(0, isComplete, 3000ms));
  std::this_thread::sleep_for(200ms);
  const auto completes = [&] {
    const auto d = out->deliveries();
    return std::count_if(d.begin(), d.end(), isComplete);
  };
  const auto before = completes();
  // Right up to the window's edges (left of it, above it, at and away from
  // the near corner, past each far side and the far corner): on the near
  // sides the 8-pixel image ends exactly where the window begins (a pointer
  // at 192 covers 192..199), on the far sides it starts just past the
  // window's last pixel.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{
           {192, 250}, {250, 192}, {192, 192}, {150, 192}, {360, 250}, {250, 320}, {360, 320}, {192, 300}}) {
    client_->warpPointer(x, y);
    std::this_thread::sleep_for(60ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(completes(), before) << "a pointer outside the window made new frames";
  const std::size_t seen = out->count();
  client_->warpPointer(250, 250);
  EXPECT_TRUE(out->waitFor(seen, isComplete, 2000ms)) << "the pointer over the window made no frame";
}

TEST_F(X11Capture, StillImagesOnSeveralThreadsAtOnce) {
  const xcb_window_t green = client_->window(100, 100, 160, 90, kGreen);
  std::vector<std::future<Rgb>> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      auto filter = i % 2 == 0 ? windowFilter(green) : displayFilter(kScreenWidth, kScreenHeight);
      const auto image = captureStillImage(server_->address(), *filter, settings(64, 36));
      return image ? rgbAt((*image)->pixels(), 16, 18) : Rgb{0xdeadbeef};
    }));
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i % 2 == 0 ? kGreen : kRed);
}

TEST_F(X11Capture, StillImageOfAHiddenOrMissingWindowFails) {
  const xcb_window_t hidden = client_->window(10, 10, 50, 50, kGreen, false);
  struct Case {
    xcb_window_t window;
    std::string expected;
  };
  for (const Case& c : {Case{hidden, "is not on screen"}, Case{0x7ffff0, "was closed"}}) {
    const auto image = captureStillImage(server_->address(), *windowFilter(c.window), settings(64, 36));
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().localizedDescription.find(c.expected), std::string::npos)
        << image.error().localizedDescription;
  }
}

// --- Still images over kept connections -----------------------------------

TEST_F(X11Capture, StillImagesOverAKeptConnectionInTurnAndAtOnceSelectNoEvents) {
  const xcb_window_t green = client_->window(400, 320, 160, 90, kGreen);
  const xcb_window_t cover = client_->window(380, 300, 250, 170, kYellow);
  client_->raise(cover);
  auto connection = Connection::open(server_->address());
  ASSERT_TRUE(connection) << connection.error().localizedDescription;
  struct Case {
    const char* name;
    std::shared_ptr<X11ContentFilter> filter;
    Rgb left, right;  // at a quarter and three quarters across, halfway down
  };
  const std::vector<Case> cases{
      {"display", displayFilter(kScreenWidth, kScreenHeight), kRed, kBlue},
      {"covered window", windowFilter(green), kGreen, kGreen},
  };
  // What is wrong with one still, or nothing.
  auto take = [&](const Case& c) -> std::string {
    const auto image = captureStillImage(*connection, *c.filter, settings(320, 180));
    if (!image) return image.error().localizedDescription;
    const PixelView v = (*image)->pixels();
    if (v.width != 320 || v.height != 180) return "wrong size";
    if (rgbAt(v, 80, 90) != c.left || rgbAt(v, 240, 90) != c.right) return "wrong colours";
    return {};
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) EXPECT_EQ(take(c), "") << c.name << ", in turn, round " << round;
  }
  std::vector<std::future<std::string>> atOnce;
  for (std::size_t i = 0; i < 8; ++i) {
    atOnce.push_back(std::async(std::launch::async, [&, i] { return take(cases[i % cases.size()]); }));
  }
  for (std::size_t i = 0; i < atOnce.size(); ++i) EXPECT_EQ(atOnce[i].get(), "") << cases[i % cases.size()].name;

  // The stills watched nothing: changes to their sources send the kept
  // connection no event that would pile up there.
  client_->resize(green, 170, 100);
  client_->unmap(green);
  client_->map(green);
  xcb_connection_t* c = connection->get();
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(c), &std::free);
  EXPECT_EQ(event, nullptr) << "event " << (event ? static_cast<int>(event->response_type) : 0);
  EXPECT_FALSE(connection->broken());
}

TEST_F(X11Capture, StillImagesShowTheSourceAsItIsNowWhateverAreaTheFilterRemembers) {
  // Green windows whose right halves are blue children: the whole window, and
  // only it, gives green on the left and blue on the right. The second has a
  // yellow border, which its pixmap holds around the contents.
  xcb_connection_t* own = xcb_connect(server_->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(own), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(own)).data;
  auto makeWindow = [&](int x, int y, std::uint16_t border) {
    const xcb_window_t w = xcb_generate_id(own);
    const std::uint32_t values[] = {kGreen.value, kYellow.value};
    xcb_create_window(own, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 160, 90, border, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL, values);
    const xcb_window_t half = xcb_generate_id(own);
    xcb_create_window(own, XCB_COPY_FROM_PARENT, half, w, 80, 0, 80, 90, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, &kBlue.value);
    xcb_map_window(own, half);
    xcb_map_window(own, w);
    return w;
  };
  const xcb_window_t plain = makeWindow(100, 100, 0);
  const xcb_window_t bordered = makeWindow(300, 100, 10);
  std::free(xcb_get_input_focus_reply(own, xcb_get_input_focus(own), nullptr));

  auto windowRemembering = [&](xcb_window_t w, double width, double height) {
    auto f = windowFilter(w);
    f->window.frame = Rect{100, 100, width, height};
    return f;
  };
  struct Case {
    const char* name;
    std::shared_ptr<X11ContentFilter> filter;
    Rgb corner, left, right;  // near the top left corner; a quarter and three quarters across, halfway down
  };
  const std::vector<Case> cases{
      {"window, its own size", windowRemembering(plain, 160, 90), kGreen, kGreen, kBlue},
      {"window, remembered smaller", windowRemembering(plain, 80, 45), kGreen, kGreen, kBlue},
      {"window, remembered larger", windowRemembering(plain, 320, 180), kGreen, kGreen, kBlue},
      {"window, no size remembered", windowRemembering(plain, 0, 0), kGreen, kGreen, kBlue},
      {"window with a border, its own size", windowRemembering(bordered, 160, 90), kGreen, kGreen, kBlue},
      {"display, its own size", displayFilter(kScreenWidth, kScreenHeight), kRed, kRed, kBlue},
      {"display, remembered smaller", displayFilter(kScreenWidth / 2, kScreenHeight / 2), kRed, kRed, kBlue},
  };
  auto connection = Connection::open(server_->address());
  ASSERT_TRUE(connection) << connection.error().localizedDescription;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = captureStillImage(*connection, *c.filter, settings(64, 36));
    ASSERT_TRUE(image) << image.error().localizedDescription;
    const PixelView v = (*image)->pixels();
    EXPECT_EQ(rgbAt(v, 1, 1), c.corner);
    EXPECT_EQ(rgbAt(v, 16, 18), c.left);
    EXPECT_EQ(rgbAt(v, 48, 18), c.right);
  }
  // Nothing is left waiting on the kept connection.
  xcb_connection_t* c = connection->get();
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(c), &std::free);
  EXPECT_EQ(event, nullptr);
  xcb_disconnect(own);
}

TEST_F(X11Capture, ConnectionPoolLendsKeptConnectionsAndNeverABrokenOne) {
  ConnectionPool pool(server_->address());
  auto works = [](const Connection& connection) {
    xcb_connection_t* c = connection.get();
    std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
    return reply != nullptr && !connection.broken();
  };
  auto a = pool.borrow();
  auto b = pool.borrow();
  ASSERT_TRUE(a && b);
  const std::set<xcb_connection_t*> opened{a->get(), b->get()};
  EXPECT_EQ(opened.size(), 2u) << "two borrowers at once have two connections";
  pool.giveBack(std::move(a).value());
  pool.giveBack(std::move(b).value());
  EXPECT_EQ(pool.idleCount(), 2u);

  auto lentWhileBroken = pool.borrow();
  auto idleWhileBroken = pool.borrow();
  ASSERT_TRUE(lentWhileBroken && idleWhileBroken);
  EXPECT_EQ((std::set<xcb_connection_t*>{lentWhileBroken->get(), idleWhileBroken->get()}), opened)
      << "the kept connections are lent again, no new ones";
  // Our end of each socket goes, as when the server goes away: one while
  // lent (its user notices), one while it waits in the pool (nobody does).
  ::shutdown(xcb_get_file_descriptor(lentWhileBroken->get()), SHUT_RDWR);
  EXPECT_FALSE(works(*lentWhileBroken));
  pool.giveBack(std::move(lentWhileBroken).value());
  EXPECT_EQ(pool.idleCount(), 0u) << "a broken connection was kept";
  const int idleFd = xcb_get_file_descriptor(idleWhileBroken->get());
  pool.giveBack(std::move(idleWhileBroken).value());
  ASSERT_EQ(pool.idleCount(), 1u);
  ::shutdown(idleFd, SHUT_RDWR);

  auto fresh = pool.borrow();
  ASSERT_TRUE(fresh) << fresh.error().localizedDescription;
  EXPECT_TRUE(works(*fresh)) << "a broken connection was lent";
  EXPECT_EQ(pool.idleCount(), 0u);
  // One its user found wanting is closed too.
  pool.giveBack(std::move(fresh).value(), false);
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST_F(X11Capture, ServiceStillsInRoundsThenErrorsOnceTheServerIsGone) {
  const xcb_window_t green = client_->window(100, 100, 160, 90, kGreen);
  X11CaptureService service(server_->address(), std::make_shared<pulse::PulseAudioSource>());
  auto configuration = service.makeStreamConfiguration();
  configuration->setWidth(64);
  configuration->setHeight(36);
  using ImageResult = Result<std::shared_ptr<const Image>>;
  // Asks for `count` stills at once, alternating window and display; their
  // results in the order asked.
  auto take = [&](int count) {
    std::vector<std::shared_ptr<std::promise<ImageResult>>> promises;
    std::vector<std::future<ImageResult>> futures;
    for (int i = 0; i < count; ++i) {
      promises.push_back(std::make_shared<std::promise<ImageResult>>());
      futures.push_back(promises.back()->get_future());
      std::shared_ptr<ContentFilter> filter =
          i % 2 == 0 ? std::shared_ptr<ContentFilter>(windowFilter(green)) : displayFilter(kScreenWidth, kScreenHeight);
      service.captureImage(filter, *configuration,
                           [p = promises.back()](ImageResult r) { p->set_value(std::move(r)); });
    }
    std::vector<ImageResult> results;
    for (auto& f : futures) {
      if (f.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "a still never completed";
        results.push_back(base::unexpected(Error{"no completion"}));
      } else {
        results.push_back(f.get());
      }
    }
    return results;
  };
  for (int round = 0; round < 3; ++round) {
    const auto results = take(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i]) << "round " << round << ": " << results[i].error().localizedDescription;
      EXPECT_EQ(rgbAt((*results[i])->pixels(), 16, 18), i % 2 == 0 ? kGreen : kRed) << "round " << round;
    }
  }

  const pid_t pid = client_->serverPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Kept connections the server closed are not used as if nothing happened,
  // and no new one can be opened: every still fails, in every round.
  for (int round = 0; round < 2; ++round) {
    for (const auto& r : take(6)) {
      ASSERT_FALSE(r) << "a still succeeded without a server";
      EXPECT_NE(r.error().localizedDescription.find("X server"), std::string::npos) << r.error().localizedDescription;
    }
  }
}

// --- Stops from inside callbacks ------------------------------------------

TEST_F(X11Capture, StopFromInsideTheStartCompletionCompletes) {
  auto out = std::make_shared<Recorder>();
  auto s = makeX11Stream(server_->address(), displayFilter(kScreenWidth, kScreenHeight), settings(160, 120),
                         std::make_shared<DelegateRecorder>(), std::make_shared<pulse::PulseAudioSource>());
  auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
  ASSERT_FALSE(s->addStreamOutput(out, StreamOutputType::screen, queue));
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  s->startCapture([s, stopped](std::optional<Error> e) {
    EXPECT_FALSE(e);
    s->stopCapture([stopped](std::optional<Error>) { stopped->set_value(); });
  });
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  const std::size_t atStop = out->count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(out->count(), atStop);
}

// A delegate that stops its stream from inside the notification, and drops it.
class StoppingDelegate : public StreamDelegate {
 public:
  void didStopWithError(Stream& stream, const Error&) override {
    stream.stopCapture([this](std::optional<Error>) {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
      changed_.notify_all();
    });
  }
  bool waitStopped() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 3s, [&] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

TEST_F(X11Capture, StopFromInsideTheDelegateCompletes) {
  const xcb_window_t w = client_->window(10, 10, 60, 40, kGreen);
  auto delegate = std::make_shared<StoppingDelegate>();
  auto out = std::make_shared<Recorder>();
  auto s = stream(windowFilter(w), settings(60, 40), out, delegate);
  ASSERT_TRUE(s);
  ASSERT_TRUE(out->waitFor(0, isComplete, 3000ms));
  client_->destroy(w);
  EXPECT_TRUE(delegate->waitStopped());
}

TEST_F(X11Capture, StreamDroppedInsideItsStartCompletionWindsDown) {
  auto out = std::make_shared<Recorder>();
  auto s = makeX11Stream(server_->address(), displayFilter(kScreenWidth, kScreenHeight), settings(160, 120),
                         std::make_shared<DelegateRecorder>(), std::make_shared<pulse::PulseAudioSource>());
  auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
  ASSERT_FALSE(s->addStreamOutput(out, StreamOutputType::screen, queue));
  std::weak_ptr<Stream> weak = s;
  auto started = std::make_shared<std::promise<void>>();
  auto done = started->get_future();
  // The completion holds the last reference: the stream goes when it does.
  auto holder = std::make_shared<std::shared_ptr<Stream>>(std::move(s));
  (*holder)->startCapture([holder, started](std::optional<Error>) {
    holder->reset();
    started->set_value();
  });
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
  std::this_thread::sleep_for(200ms);
  const std::size_t later = out->count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(out->count(), later) << "a dropped stream goes on capturing";
}

// --- Unsupported pixel formats ----------------------------------------------

// An Xvfb at a depth of the test's choosing, without access control (it
// listens on its own Unix socket only).
class XvfbAtDepth {
 public:
  explicit XvfbAtDepth(int depth) {
    // Servers started at the same moment may race for a display number and
    // lose; try again then.
    for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) start(depth);
  }
  XvfbAtDepth(const XvfbAtDepth&) = delete;
  XvfbAtDepth& operator=(const XvfbAtDepth&) = delete;
  ~XvfbAtDepth() { stop(); }
  const std::string& display() const { return display_; }
  // No authorisation file: the server lets every local client in.
  ServerAddress address() const { return {display_, {}}; }

 private:
  void start(int depth) {
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    const std::string screen = "320x240x" + std::to_string(depth);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int fds[2];
    if (devNull < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the test, even when the test is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int fd : {0, 1, 2}) ::dup2(devNull, fd);
      if (fds[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(fds[1], 3);
      }
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(devNull);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (const auto nl = number.find('\n'); nl != std::string::npos && nl > 0) {
      display_ = ":" + number.substr(0, nl);
    } else {
      stop();
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) {
      if (i == 199) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

TEST(X11CaptureFormats, ScreensOfAnUnsupportedFormatAreRefusedClearly) {
  for (const int depth : {8}) {
    SCOPED_TRACE(depth);
    XvfbAtDepth server(depth);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const backend::ScopedEnv noAuth("XAUTHORITY", std::nullopt);
    const std::string expected = "depth " + std::to_string(depth);

    auto s = makeX11Stream(server.address(), displayFilter(320, 240), settings(160, 120),
                           std::make_shared<DelegateRecorder>(), std::make_shared<pulse::PulseAudioSource>());
    auto out = std::make_shared<Recorder>();
    auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
    ASSERT_FALSE(s->addStreamOutput(out, StreamOutputType::screen, queue));
    const auto error = startAndWait(*s);
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription.find("cannot be captured"), std::string::npos) << error->localizedDescription;
    EXPECT_NE(error->localizedDescription.find(expected), std::string::npos) << error->localizedDescription;
    EXPECT_EQ(out->count(), 0u);

    const auto image = captureStillImage(server.address(), *displayFilter(320, 240), settings(160, 120));
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().localizedDescription.find(expected), std::string::npos);
  }
}

// Depth-16 (5:6:5) and depth-30 (10:10:10) screens are converted to BGRA:
// windows of known pixel values read back as those colours, each channel in
// its place, in stills and in streams.
TEST(X11CaptureFormats, SixteenAndThirtyBitScreensAreConverted) {
  struct Patch {
    std::uint32_t pixel;  // in the screen's own format
    Rgb expected;
  };
  struct Case {
    int depth;
    std::vector<Patch> patches;
  };
  const std::vector<Case> cases{
      {16, {{0xF800, Rgb{0xff0000}}, {0x07E0, Rgb{0x00ff00}}, {0x001F, Rgb{0x0000ff}}, {0x8410, Rgb{0x848284}}}},
      {30,
       {{0x3FF00000, Rgb{0xff0000}},
        {0x000FFC00, Rgb{0x00ff00}},
        {0x000003FF, Rgb{0x0000ff}},
        {0x200u << 20 | 0x100u << 10 | 0x3FFu, Rgb{0x8040ff}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    XvfbAtDepth server(c.depth);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const backend::ScopedEnv noAuth("XAUTHORITY", std::nullopt);
    xcb_connection_t* conn = xcb_connect(server.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(conn), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    ASSERT_EQ(screen->root_depth, c.depth);
    // Four patches of 80x240 side by side.
    for (std::size_t i = 0; i < c.patches.size(); ++i) {
      const xcb_window_t w = xcb_generate_id(conn);
      const std::uint32_t values[] = {c.patches[i].pixel};
      xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<std::int16_t>(80 * i), 0, 80, 240, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
      xcb_map_window(conn, w);
    }
    xcb_get_input_focus_reply_t* synced = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr);
    std::free(synced);  // the server has handled everything before

    const auto image = captureStillImage(server.address(), *displayFilter(320, 240), settings(320, 240));
    ASSERT_TRUE(image) << image.error().localizedDescription;
    const PixelView v = (*image)->pixels();
    for (std::size_t i = 0; i < c.patches.size(); ++i) {
      const Rgb got = rgbAt(v, static_cast<int>(80 * i + 40), 120);
      EXPECT_EQ(got, c.patches[i].expected) << "patch " << i << ": " << std::hex << got.value;
      EXPECT_EQ(v.data[static_cast<std::size_t>(120) * v.bytesPerRow + (80 * i + 40) * 4 + 3], 0xff) << "opaque";
    }

    // A window of odd width, whose image rows at depth 16 carry two bytes
    // of padding each (81 pixels: 164 bytes, not 162): the first patch's
    // colour on its left, the second's on its right, in every row.
    const xcb_window_t odd = xcb_generate_id(conn);
    const std::uint32_t right[] = {c.patches[1].pixel};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, odd, screen->root, 100, 100, 81, 61, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, right);
    const xcb_window_t left = xcb_generate_id(conn);
    const std::uint32_t leftPixel[] = {c.patches[0].pixel};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, left, odd, 0, 0, 40, 61, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, leftPixel);
    xcb_map_window(conn, left);
    xcb_map_window(conn, odd);
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    const auto window = captureStillImage(server.address(), *windowFilter(odd), settings(162, 122));
    ASSERT_TRUE(window) << window.error().localizedDescription;
    const PixelView w = (*window)->pixels();
    for (const int y : {2, 60, 119}) {
      EXPECT_EQ(rgbAt(w, 30, y), c.patches[0].expected) << "left at row " << y;
      EXPECT_EQ(rgbAt(w, 130, y), c.patches[1].expected) << "right at row " << y;
    }
    xcb_destroy_window(conn, odd);

    // A stream at another size scales the converted pixels.
    auto s = makeX11Stream(server.address(), displayFilter(320, 240), settings(160, 120),
                           std::make_shared<DelegateRecorder>(), std::make_shared<pulse::PulseAudioSource>());
    auto out = std::make_shared<Recorder>(std::vector<std::pair<double, double>>{{0.125, 0.5}});  // the first patch
    auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
    ASSERT_FALSE(s->addStreamOutput(out, StreamOutputType::screen, queue));
    const auto error = startAndWait(*s);
    ASSERT_FALSE(error) << error->localizedDescription;
    const auto first = out->waitFor(0, isComplete, 3000ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(out->deliveries()[*first].probes.front(), c.patches.front().expected);
    EXPECT_TRUE(stopAndWait(*s));
    xcb_disconnect(conn);
  }
}

// --- Scaled grabs in bands ---------------------------------------------------

// Starts a server with a depth-24 screen of width x height covered with
// noise, painted through a connection of the test's own that is closed again.
void startNoiseScreen(int width, int height, std::unique_ptr<backend::XServer>* server) {
  std::string error;
  *server = backend::XServer::start(backend::XServerOptions{width, height, {}, false}, &error);
  ASSERT_TRUE(*server) << error;
  const backend::ScopedEnv auth("XAUTHORITY", (*server)->authFile());
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
      xcb_connect((*server)->display().c_str(), nullptr), &xcb_disconnect);
  xcb_connection_t* c = connection.get();
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  ASSERT_EQ(screen->root_depth, 24);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  std::uint32_t seed = 7;
  constexpr int kStrip = 16;
  std::vector<std::uint32_t> strip(static_cast<std::size_t>(width) * kStrip);
  for (int y = 0; y < height; y += kStrip) {
    for (auto& px : strip) {
      seed = seed * 1664525u + 1013904223u;
      px = seed >> 8;
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, static_cast<std::uint16_t>(width), kStrip, 0,
                  static_cast<std::int16_t>(y), 0, 24, static_cast<std::uint32_t>(strip.size() * 4),
                  reinterpret_cast<const std::uint8_t*>(strip.data()));
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// A 2560x1440 screen of noise (so that a band scaled from the wrong rows,
// or a slot written over before its band was scaled, shows), grabbed scaled
// band by band through the transfer's few megabytes: the frame has the bytes
// of the whole grab scaled in one go, for halvings, other ratios and odd
// sizes. Several bands each: a slot holds some 130 of the 1440 rows. Frames
// larger than half the screen are grabbed whole.
TEST(X11CaptureBands, AScaledFrameGrabbedInBandsHasTheBytesOfTheWholeGrabScaled) {
  constexpr int kW = 2560, kH = 1440;
  std::unique_ptr<backend::XServer> server;
  ASSERT_NO_FATAL_FAILURE(startNoiseScreen(kW, kH, &server));

  auto connection = Connection::open(server->address());
  ASSERT_TRUE(connection);
  auto grabber = Grabber::open(*connection, *displayFilter(kW, kH), GrabberOptions{});
  ASSERT_TRUE(grabber);
  Grabber& g = **grabber;
  const auto whole = g.grab();
  ASSERT_TRUE(whole);
  const std::vector<std::uint8_t> source(whole->data, whole->data + whole->bytesPerRow * kH);
  const PixelView sourceView{source.data(), kW, kH, whole->bytesPerRow};
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1280, 720}, Size{853, 480}, Size{1001, 563}, Size{640, 360}, Size{1280, 300}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    const std::size_t stride = static_cast<std::size_t>(size.width) * 4;
    std::vector<std::uint8_t> expected(stride * static_cast<std::size_t>(size.height), 0x5a);
    ASSERT_TRUE(
        capture_core::scaleIntoOpaque(sourceView, expected.data(), stride, size.width, size.height, g.opaque()));
    std::vector<std::uint8_t> got(expected.size(), 0x5a);
    const Transfer::ScaledTarget frame{got.data(), stride, size.width, size.height, g.opaque()};
    ASSERT_TRUE(g.scalesInBands(frame));
    bool refused = false;
    const auto view = g.grabScaled(frame, &refused);
    ASSERT_TRUE(view);
    EXPECT_FALSE(refused);
    EXPECT_EQ(view->data, got.data());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.size(); ++i) differing += got[i] != expected[i];
    EXPECT_EQ(differing, 0U);
  }
  for (const Size size : {Size{kW, kH}, Size{1920, 1080}, Size{1281, 720}, Size{2600, 1500}}) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(size.width) * 4 * static_cast<std::size_t>(size.height));
    EXPECT_FALSE(g.scalesInBands(
        Transfer::ScaledTarget{frame.data(), static_cast<std::size_t>(size.width) * 4, size.width, size.height, true}))
        << size.width << "x" << size.height << " is grabbed whole";
  }
}

// A 2560x1440 screen of noise that a client of its own keeps drawing on, in
// random rows (one at a time, several far apart, a single row, the last
// rows, every row), grabbed scaled into two frames in an uneven turn, as a
// stream's frames come back from its output: a frame that is scaled again
// only where the screen changed since its own last grab (the changes of
// grabs into the other frame included) has, every time, the bytes of the
// whole screen grabbed at that moment and scaled at once. So do frames that
// were drawn over since (the pointer) and frames after a grab that changed
// nothing. Most grabs scale only some rows: the test sees them.
TEST(X11CaptureBands, FramesScaledAgainWhereTheScreenChangedHaveTheBytesOfAWholeGrabScaled) {
  constexpr int kW = 2560, kH = 1440;
  std::unique_ptr<backend::XServer> server;
  ASSERT_NO_FATAL_FAILURE(startNoiseScreen(kW, kH, &server));
  const backend::ScopedEnv auth("XAUTHORITY", server->authFile());
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> painter(
      xcb_connect(server->display().c_str(), nullptr), &xcb_disconnect);
  xcb_connection_t* p = painter.get();
  ASSERT_EQ(xcb_connection_has_error(p), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(p)).data->root;
  const xcb_gcontext_t gc = xcb_generate_id(p);
  xcb_create_gc(p, gc, root, 0, nullptr);

  auto connection = Connection::open(server->address());
  ASSERT_TRUE(connection);
  auto grabber = Grabber::open(*connection, *displayFilter(kW, kH), GrabberOptions{});
  ASSERT_TRUE(grabber);
  Grabber& g = **grabber;
  // The whole screen as it is, through a connection that tracks nothing.
  auto referenceConnection = Connection::open(server->address());
  ASSERT_TRUE(referenceConnection);
  auto reference = Grabber::open(*referenceConnection, *displayFilter(kW, kH), GrabberOptions{true, false, true});
  ASSERT_TRUE(reference);

  struct Rows {
    int first, count;
  };
  std::mt19937 rng(20261231);
  auto randomIn = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); };
  // Paints the rows (random columns and colour), and waits until the server
  // has handled it and the grabber's connection holds its Damage.
  auto paint = [&](const std::vector<Rows>& rows) {
    for (const Rows r : rows) {
      const std::uint32_t colour = static_cast<std::uint32_t>(rng()) & 0xffffff;
      xcb_change_gc(p, gc, XCB_GC_FOREGROUND, &colour);
      const int x = randomIn(0, kW - 2);
      const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(r.first),
                                 static_cast<std::uint16_t>(randomIn(1, kW - x)), static_cast<std::uint16_t>(r.count)};
      xcb_poly_fill_rectangle(p, root, gc, 1, &rect);
    }
    std::free(xcb_get_input_focus_reply(p, xcb_get_input_focus(p), nullptr));
    xcb_connection_t* c = connection->get();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      g.handleEvent(*event);
      std::free(event);
    }
  };
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1280, 720}, Size{853, 480}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    const std::size_t stride = static_cast<std::size_t>(size.width) * 4;
    std::vector<std::uint8_t> frames[2] = {std::vector<std::uint8_t>(stride * static_cast<std::size_t>(size.height)),
                                           std::vector<std::uint8_t>(stride * static_cast<std::size_t>(size.height))};
    std::vector<std::uint8_t> expected(frames[0].size());
    int partial = 0;
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      std::vector<Rows> rows;
      switch (round % 8) {
        case 0:  // one patch
          rows.push_back({randomIn(0, kH - 240), randomIn(1, 240)});
          break;
        case 1:  // two far apart
          rows.push_back({randomIn(0, 200), randomIn(1, 60)});
          rows.push_back({randomIn(kH - 260, kH - 60), randomIn(1, 60)});
          break;
        case 2:  // a single row
          rows.push_back({randomIn(0, kH - 1), 1});
          break;
        case 3:  // nothing
          break;
        case 4:  // the last rows
          rows.push_back({kH - randomIn(1, 5), 1});
          break;
        case 5:  // every row
          rows.push_back({0, kH});
          break;
        default:  // somewhere else than the last ones
          rows.push_back({randomIn(0, kH - 100), randomIn(1, 100)});
          break;
      }
      paint(rows);
      std::vector<std::uint8_t>& frame = frames[randomIn(0, 3) == 0 ? 1 : 0];
      const auto whole = (*reference)->grab();
      ASSERT_TRUE(whole);
      ASSERT_TRUE(capture_core::scaleIntoOpaque(*whole, expected.data(), stride, size.width, size.height, g.opaque()));
      const Transfer::ScaledTarget target{frame.data(), stride, size.width, size.height, g.opaque()};
      ASSERT_TRUE(g.scalesInBands(target));
      bool refused = false;
      ASSERT_TRUE(g.grabScaled(target, &refused));
      partial += g.rowsLastScaled() < size.height ? 1 : 0;
      std::size_t differing = 0;
      for (std::size_t i = 0; i < frame.size(); ++i) differing += frame[i] != expected[i];
      ASSERT_EQ(differing, 0U) << "frame rows scaled: " << g.rowsLastScaled();
      // Something drawn over the frame, as the pointer is, which the next
      // grab into it must not keep.
      if (round % 3 == 0) {
        const int first = randomIn(0, size.height - 20);
        std::fill(frame.begin() + static_cast<std::ptrdiff_t>(stride * first),
                  frame.begin() + static_cast<std::ptrdiff_t>(stride * (first + 20)), 0x77);
        g.drewOver(frame.data(), RowRange{first, first + 20});
      }
    }
    EXPECT_GE(partial, 20) << "grabs that scaled only the changed rows";

    // A frame set aside (held by the output) for more grabs into another
    // frame than the transfer remembers, with the one change among them
    // among the forgotten: the frame cannot know what changed since its
    // own grab, and is scaled again whole.
    std::vector<std::uint8_t> aside(frames[0].size());
    auto grabInto = [&](std::vector<std::uint8_t>& frame) {
      const auto whole = (*reference)->grab();
      ASSERT_TRUE(whole);
      ASSERT_TRUE(capture_core::scaleIntoOpaque(*whole, expected.data(), stride, size.width, size.height, g.opaque()));
      bool refused = false;
      ASSERT_TRUE(
          g.grabScaled(Transfer::ScaledTarget{frame.data(), stride, size.width, size.height, g.opaque()}, &refused));
      std::size_t differing = 0;
      for (std::size_t i = 0; i < frame.size(); ++i) differing += frame[i] != expected[i];
      ASSERT_EQ(differing, 0U) << "frame rows scaled: " << g.rowsLastScaled();
    };
    paint({});
    ASSERT_NO_FATAL_FAILURE(grabInto(aside));
    paint({{300, 120}});
    ASSERT_NO_FATAL_FAILURE(grabInto(frames[0]));
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      paint({});
      ASSERT_NO_FATAL_FAILURE(grabInto(frames[i % 2]));
    }
    paint({});
    SCOPED_TRACE("the frame set aside");
    ASSERT_NO_FATAL_FAILURE(grabInto(aside));
    EXPECT_EQ(g.rowsLastScaled(), size.height);
  }
}

// Keeps the bytes of the first complete frame.
class FirstFrameKeeper : public StreamOutput {
 public:
  void didOutputSampleBuffer(Stream&, const std::shared_ptr<SampleBuffer>& buffer, StreamOutputType) override {
    const PixelBuffer* image = buffer->imageBuffer();
    const std::lock_guard lock(mutex_);
    if (image == nullptr || kept_) return;
    const PixelView v = image->pixels();
    const std::size_t row = static_cast<std::size_t>(v.width) * 4;
    for (int y = 0; y < v.height; ++y) {
      const std::uint8_t* from = v.data + static_cast<std::size_t>(y) * v.bytesPerRow;
      bytes_.insert(bytes_.end(), from, from + row);
    }
    kept_ = true;
    changed_.notify_all();
  }
  // The frame's rows, tightly packed; empty when none came in time.
  std::vector<std::uint8_t> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return kept_; });
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> bytes_;
  bool kept_ = false;
};

// A stream whose frames are too large for the bands scales the whole grab
// together with its helper thread: a frame of a screen of noise has the
// bytes of the grab scaled at once, and the stream stops as any other.
TEST(X11CaptureBands, AWholeGrabScaledWithTheStreamsHelperHasTheBytesOfTheScaleAtOnce) {
  constexpr int kW = 2560, kH = 1440;
  std::unique_ptr<backend::XServer> server;
  ASSERT_NO_FATAL_FAILURE(startNoiseScreen(kW, kH, &server));
  auto connection = Connection::open(server->address());
  ASSERT_TRUE(connection);
  auto grabber = Grabber::open(*connection, *displayFilter(kW, kH), GrabberOptions{});
  ASSERT_TRUE(grabber);
  const auto whole = (*grabber)->grab();
  ASSERT_TRUE(whole);
  const PixelView sourceView{whole->data, kW, kH, whole->bytesPerRow};

  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1920, 1080}, Size{1281, 720}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    ASSERT_TRUE(capture_core::ScaleHelper().splits(size.width, size.height));
    const std::size_t stride = static_cast<std::size_t>(size.width) * 4;
    std::vector<std::uint8_t> expected(stride * static_cast<std::size_t>(size.height));
    ASSERT_TRUE(capture_core::scaleIntoOpaque(sourceView, expected.data(), stride, size.width, size.height,
                                              (*grabber)->opaque()));

    auto out = std::make_shared<FirstFrameKeeper>();
    auto stream = makeX11Stream(server->address(), displayFilter(kW, kH), settings(size.width, size.height),
                                std::make_shared<DelegateRecorder>(), std::make_shared<pulse::PulseAudioSource>());
    auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
    ASSERT_FALSE(stream->addStreamOutput(out, StreamOutputType::screen, queue));
    ASSERT_FALSE(startAndWait(*stream));
    const std::vector<std::uint8_t> got = out->wait(10s);
    EXPECT_TRUE(stopAndWait(*stream, 2s));
    ASSERT_EQ(got.size(), expected.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.size(); ++i) differing += got[i] != expected[i];
    EXPECT_EQ(differing, 0U);
  }
}

// --- Under a window manager -----------------------------------------------

TEST(X11CaptureManaged, ReparentedWindowShowsTheClientWithoutDecorations) {
  std::string error;
  auto server = backend::XServer::start(backend::XServerOptions{640, 480, {}, true}, &error);
  ASSERT_TRUE(server) << error;
  const backend::ScopedEnv auth("XAUTHORITY", server->authFile());
  xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // An ordinary window: the window manager frames it.
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t values[] = {kGreen.value, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 50, 50, 200, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, w);
  xcb_flush(c);
  xcb_window_t frame = XCB_NONE;
  bool mapped = false;
  const auto deadline = Clock::now() + 5s;
  while ((frame == XCB_NONE || !mapped) && Clock::now() < deadline) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(c), &std::free);
    if (!event) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    const auto type = event->response_type & 0x7f;
    if (type == XCB_REPARENT_NOTIFY) frame = reinterpret_cast<xcb_reparent_notify_event_t*>(event.get())->parent;
    if (type == XCB_MAP_NOTIFY && frame != XCB_NONE) mapped = true;
  }
  ASSERT_NE(frame, XCB_NONE) << "the window manager did not reparent the window";
  ASSERT_TRUE(mapped);

  auto filter = windowFilter(w);
  filter->window.frameWindow = frame;
  auto out = std::make_shared<Recorder>(
      std::vector<std::pair<double, double>>{{0.01, 0.01}, {0.99, 0.01}, {0.5, 0.5}, {0.01, 0.99}, {0.99, 0.99}});
  auto s = makeX11Stream(server->address(), filter, settings(200, 120), std::make_shared<DelegateRecorder>(),
                         std::make_shared<pulse::PulseAudioSource>());
  auto queue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
  ASSERT_FALSE(s->addStreamOutput(out, StreamOutputType::screen, queue));
  ASSERT_FALSE(startAndWait(*s));
  const auto first = out->waitFor(0, isComplete, 3000ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(out->deliveries()[*first].probes, std::vector<Rgb>(5, kGreen)) << "decorations or other windows in it";
  EXPECT_TRUE(stopAndWait(*s));
  xcb_disconnect(c);
}

// --- Audio --------------------------------------------------------------------

TEST_F(X11Capture, AudioBlocksReachTheAudioOutputUntilTheStop) {
  std::string why;
  auto pulse = backend::PulseServer::start(&why);
  ASSERT_TRUE(pulse) << why;
  auto config = settings(160, 120);
  config.capturesAudio = true;
  auto s = makeX11Stream(server_->address(), displayFilter(kScreenWidth, kScreenHeight), config,
                         std::make_shared<DelegateRecorder>(), std::make_shared<pulse::PulseAudioSource>());
  auto video = std::make_shared<Recorder>();
  auto audio = std::make_shared<Recorder>();
  auto videoQueue = std::make_shared<exec::SerialQueue>("test.video", exec::Priority::userInteractive);
  auto audioQueue = std::make_shared<exec::SerialQueue>("test.audio", exec::Priority::userInteractive);
  ASSERT_FALSE(s->addStreamOutput(video, StreamOutputType::screen, videoQueue));
  const auto added = s->addStreamOutput(audio, StreamOutputType::audio, audioQueue);
  ASSERT_FALSE(added) << added->localizedDescription;
  ASSERT_FALSE(startAndWait(*s));
  ASSERT_TRUE(audio->waitForCount(5, 8000ms)) << "no audio";
  ASSERT_TRUE(stopAndWait(*s));
  const auto blocks = audio->deliveries();
  for (const Delivery& d : blocks) {
    EXPECT_EQ(d.type, StreamOutputType::audio);
    EXPECT_GT(d.samples, 0);
    EXPECT_EQ(d.channels, 2u);
    EXPECT_TRUE(d.floatSamples);
  }
  for (const Delivery& d : video->deliveries()) EXPECT_EQ(d.type, StreamOutputType::screen);
  const std::size_t atStop = audio->count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(audio->count(), atStop) << "audio after the stop";
}

TEST_F(X11Capture, AudioOutputWithoutAnAudioServerIsRefused) {
  char dir[] = "/tmp/vesk-capture-nopulse-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/client.conf";
  std::ofstream(conf) << "autospawn = no\n";
  const backend::ScopedEnvVars env({{"PULSE_SERVER", "unix:" + std::string(dir) + "/none"},
                                    {"PULSE_CLIENTCONFIG", conf},
                                    {"PULSE_RUNTIME_PATH", std::string(dir)},
                                    {"PULSE_COOKIE", std::string(dir) + "/cookie"}});
  auto config = settings(160, 120);
  config.capturesAudio = true;
  auto s = makeX11Stream(server_->address(), displayFilter(kScreenWidth, kScreenHeight), config,
                         std::make_shared<DelegateRecorder>(), std::make_shared<pulse::PulseAudioSource>());
  auto queue = std::make_shared<exec::SerialQueue>("test.audio", exec::Priority::userInteractive);
  const auto error = s->addStreamOutput(std::make_shared<Recorder>(), StreamOutputType::audio, queue);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription.rfind("no audio server", 0), 0u) << error->localizedDescription;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesk::platform::x11
