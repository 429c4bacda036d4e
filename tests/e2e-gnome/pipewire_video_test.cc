// The PipeWire video consumer against a producer of the test's own on a
// private PipeWire: each 32-bit RGB order a producer may offer, in a buffer
// larger than the picture with crop metadata around it. Mutter offers BGRx
// only, so the other orders and a crop on a plain monitor cast are seen here.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "platform/pipewire/pipewire_video.h"
#include "sway_desktop.h"

namespace vesk::e2e::gnome {
namespace {

using platform::pipewire::PipeWireVideo;
using platform::pipewire::PixelOrder;
using Bytes = std::array<std::uint8_t, 4>;
using platform::PixelView;

constexpr int kBufferWidth = 64;
constexpr int kBufferHeight = 48;
// Where the picture is inside the buffer.
constexpr int kCropX = 16;
constexpr int kCropY = 8;
constexpr int kCropWidth = 32;
constexpr int kCropHeight = 24;

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How the producer paints: where its crop says the picture is (it may reach
// past the buffer), how often (a tick), and which pictures it marks as
// corrupted (in the chunk or the header) and paints `spoiled` instead.
struct ProducerScript {
  spa_region crop = SPA_REGION(kCropX, kCropY, kCropWidth, kCropHeight);
  std::chrono::nanoseconds tick{30'000'000};
  int corruptEvery = 0;  // every n-th picture; 0: none
  bool corruptInHeader = false;
  Bytes spoiled = {0x00, 0x00, 0xff, 0xff};
  // The first byte of every pixel inside the crop is the tick the picture
  // was painted at (its low byte): a picture painted over shows.
  bool paintTicks = false;
  // The producer makes its buffers itself, each a memfd of its own, as
  // mutter does (PipeWire's own come to a consumer as MemPtr).
  bool ownMemFds = false;
};

// A video source node that offers exactly one format at the buffer's size
// and paints each buffer `inside` within the crop and `outside` around it,
// once a tick, as a screen cast does while the screen changes. A picture's
// header sequence is the tick it was painted at.
class TestProducer {
 public:
  TestProducer(const std::string& socket, spa_video_format format, Bytes inside, Bytes outside,
               ProducerScript script = {})
      : format_(format), inside_(inside), outside_(outside), script_(script) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("vesk-test-producer", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    const int fd = connectTo(socket);
    core_ = fd >= 0 ? pw_context_connect_fd(context_, fd, nullptr, 0) : nullptr;
    if (core_ != nullptr) connect();
    pw_thread_loop_unlock(loop_);
  }
  TestProducer(const TestProducer&) = delete;
  TestProducer& operator=(const TestProducer&) = delete;
  ~TestProducer() {
    pw_thread_loop_lock(loop_);
    if (timer_ != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
    if (stream_ != nullptr) {
      spa_hook_remove(&listener_);
      pw_stream_destroy(stream_);
    }
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  // Ticks so far (any thread).
  std::uint64_t ticks() const { return ticks_.load(); }

  // The node's id once PipeWire has made it, or SPA_ID_INVALID.
  std::uint32_t nodeId(Millis timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      pw_thread_loop_lock(loop_);
      const std::uint32_t id = stream_ != nullptr ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
      pw_thread_loop_unlock(loop_);
      if (id != SPA_ID_INVALID || Clock::now() >= until) return id;
      std::this_thread::sleep_for(Millis(10));
    }
  }

 private:
  void connect() {
    stream_ = pw_stream_new(core_, "vesk-test-producer",
                            pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                              PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.param_changed = &TestProducer::onParamChanged;
      e.process = &TestProducer::onProcess;
      e.state_changed = &TestProducer::onStateChanged;
      e.add_buffer = &TestProducer::onAddBuffer;
      e.remove_buffer = &TestProducer::onRemoveBuffer;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_rectangle size{kBufferWidth, kBufferHeight};
    spa_fraction variable{0, 1};
    spa_fraction fastest{30, 1};
    spa_fraction slowest{1, 1};
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format_),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&fastest, &slowest, &fastest)))};
    pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   (script_.ownMemFds ? PW_STREAM_FLAG_ALLOC_BUFFERS : 0)),
                      params, 1);
  }

  static void onAddBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<TestProducer*>(data);
    if (!self->script_.ownMemFds) return;
    spa_data& d = b->buffer->datas[0];
    const std::size_t bytes = kBufferWidth * kBufferHeight * 4;
    const int fd = ::memfd_create("vesk-test-producer", MFD_CLOEXEC);
    void* p = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0
                  ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    if (p == MAP_FAILED) {
      if (fd >= 0) ::close(fd);
      return;
    }
    d.type = SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = fd;
    d.mapoffset = 0;
    d.maxsize = bytes;
    d.data = p;
  }

  static void onRemoveBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<TestProducer*>(data);
    if (!self->script_.ownMemFds) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data != nullptr) ::munmap(d.data, d.maxsize);
    if (d.fd >= 0) ::close(static_cast<int>(d.fd));
    d.data = nullptr;
    d.fd = -1;
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<TestProducer*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(kBufferWidth * kBufferHeight * 4), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kBufferWidth * 4),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region)))),
    };
    pw_stream_update_params(self->stream_, params, 3);
  }

  // Once linked, a picture every 30 ms: the driver decides when.
  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<TestProducer*>(data);
    if (state != PW_STREAM_STATE_STREAMING || self->timer_ != nullptr) return;
    pw_loop* loop = pw_thread_loop_get_loop(self->loop_);
    self->timer_ = pw_loop_add_timer(
        loop,
        [](void* d, std::uint64_t) {
          auto* producer = static_cast<TestProducer*>(d);
          ++producer->ticks_;
          pw_stream_trigger_process(producer->stream_);
        },
        self);
    timespec first{0, 1'000'000};
    timespec every{0, static_cast<long>(self->script_.tick.count())};
    pw_loop_update_timer(loop, self->timer_, &first, &every, false);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<TestProducer*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr || d.maxsize < kBufferWidth * kBufferHeight * 4) {
      pw_stream_queue_buffer(self->stream_, b);
      return;
    }
    const ProducerScript& script = self->script_;
    const bool corrupt = script.corruptEvery > 0 && ++self->pictures_ % script.corruptEvery == 0;
    const spa_region& r = script.crop;
    auto* pixels = static_cast<std::uint8_t*>(d.data);
    for (int y = 0; y < kBufferHeight; ++y) {
      for (int x = 0; x < kBufferWidth; ++x) {
        const bool inside = x >= r.position.x && x < r.position.x + static_cast<int>(r.size.width) &&
                            y >= r.position.y && y < r.position.y + static_cast<int>(r.size.height);
        Bytes colour = corrupt ? script.spoiled : inside ? self->inside_ : self->outside_;
        if (inside && !corrupt && script.paintTicks) colour[0] = static_cast<std::uint8_t>(self->ticks_.load());
        std::memcpy(pixels + (y * kBufferWidth + x) * 4, colour.data(), 4);
      }
    }
    d.chunk->offset = 0;
    d.chunk->stride = kBufferWidth * 4;
    d.chunk->size = kBufferWidth * kBufferHeight * 4;
    d.chunk->flags = corrupt && !script.corruptInHeader ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
    if (auto* crop = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
      crop->region = r;
    }
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      header->flags = corrupt && script.corruptInHeader ? SPA_META_HEADER_FLAG_CORRUPTED : 0;
      header->seq = self->ticks_.load();
    }
    pw_stream_queue_buffer(self->stream_, b);
  }

  const spa_video_format format_;
  const Bytes inside_;
  const Bytes outside_;
  const ProducerScript script_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  spa_source* timer_ = nullptr;
  std::atomic<std::uint64_t> ticks_{0};
  std::uint64_t pictures_ = 0;
};

TEST(PipeWireVideo, EveryRgbOrderComesOutAsOpaqueBgraOfTheCroppedPicture) {
  struct Case {
    const char* name;
    spa_video_format format;
    Bytes inside;  // the picture's colour, 0xd02040 with some alpha, in the format's byte order
    PixelOrder order;
    bool hasAlpha;
  };
  const Case cases[] = {
      {"BGRx", SPA_VIDEO_FORMAT_BGRx, {0x40, 0x20, 0xd0, 0x00}, PixelOrder::bgra, false},
      {"BGRA", SPA_VIDEO_FORMAT_BGRA, {0x40, 0x20, 0xd0, 0x80}, PixelOrder::bgra, true},
      {"RGBx", SPA_VIDEO_FORMAT_RGBx, {0xd0, 0x20, 0x40, 0x00}, PixelOrder::rgba, false},
      {"RGBA", SPA_VIDEO_FORMAT_RGBA, {0xd0, 0x20, 0x40, 0x80}, PixelOrder::rgba, true},
  };
  const Bytes expected = {0x40, 0x20, 0xd0, 0xff};  // B, G, R, opaque
  const Bytes around = {0x00, 0xff, 0x00, 0xff};    // green whichever order: shows a crop left out
  wayland::PipeWireTone pipewire(false);
  const std::string socket = (pipewire.runtimeDir() / "pipewire-0").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestProducer producer(socket, c.format, c.inside, around);
    const std::uint32_t node = producer.nodeId(Millis(5000));
    ASSERT_NE(node, SPA_ID_INVALID);
    PipeWireVideo::Options o;
    o.socketPath = socket;
    o.nodeId = node;
    o.maxFramesPerSecond = 30;
    o.description = std::string("the test producer of ") + c.name;
    auto video = PipeWireVideo::open(o);
    ASSERT_TRUE(video) << video.error().localizedDescription;
    ASSERT_TRUE((*video)->waitForFrame(Clock::now() + Millis(5000)))
        << ((*video)->failure() ? (*video)->failure()->localizedDescription : "no frame");
    const auto frame = *(*video)->newest();
    EXPECT_EQ(frame.order, c.order);
    EXPECT_EQ(frame.hasAlpha, c.hasAlpha);
    ASSERT_EQ(frame.view.width, kCropWidth);
    ASSERT_EQ(frame.view.height, kCropHeight);

    // At the picture's size and scaled down: every pixel the picture's colour.
    for (const auto& [w, h] : {std::pair{kCropWidth, kCropHeight}, std::pair{16, 12}}) {
      std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4, 0x55);
      ASSERT_TRUE(platform::pipewire::convertFrameInto(frame, out.data(), static_cast<std::size_t>(w) * 4, w, h));
      int wrong = 0;
      for (std::size_t i = 0; i < out.size(); i += 4) {
        if (!std::equal(expected.begin(), expected.end(), out.begin() + static_cast<std::ptrdiff_t>(i))) ++wrong;
      }
      EXPECT_EQ(wrong, 0) << w << "x" << h << ": first pixel " << std::hex << int(out[0]) << " " << int(out[1]) << " "
                          << int(out[2]) << " " << int(out[3]);
    }
    (*video)->release();
  }
}

constexpr Bytes kInsideBgrx = {0x40, 0x20, 0xd0, 0x00};
constexpr Bytes kAroundBgrx = {0x00, 0xff, 0x00, 0x00};

std::unique_ptr<PipeWireVideo> consumerOf(TestProducer& producer, const std::string& socket, bool lends = false) {
  const std::uint32_t node = producer.nodeId(Millis(5000));
  if (node == SPA_ID_INVALID) return nullptr;
  PipeWireVideo::Options o;
  o.socketPath = socket;
  o.nodeId = node;
  o.maxFramesPerSecond = 60;
  o.description = "the test producer";
  o.lends = lends;
  auto video = PipeWireVideo::open(o);
  if (!video) ADD_FAILURE() << video.error().localizedDescription;
  return video ? std::move(*video) : nullptr;
}

// How many pixels of the frame's picture are not `colour`.
int pixelsOtherThan(const platform::pipewire::VideoFrame& f, const Bytes& colour) {
  int other = 0;
  for (int y = 0; y < f.view.height; ++y) {
    for (int x = 0; x < f.view.width; ++x) {
      const auto* p = f.view.data + static_cast<std::size_t>(y) * f.view.bytesPerRow + static_cast<std::size_t>(x) * 4;
      if (!std::equal(colour.begin(), colour.begin() + 3, p)) ++other;
    }
  }
  return other;
}

// A crop that reaches past the buffer is cut at the buffer's edges: the
// picture is what lies inside both, never memory past a row or the buffer.
TEST(PipeWireVideo, ACropReachingPastTheBufferIsCutAtItsEdges) {
  struct Case {
    const char* name;
    spa_region crop;
    int width;
    int height;
  };
  const Case cases[] = {
      {"inside", SPA_REGION(kCropX, kCropY, kCropWidth, kCropHeight), kCropWidth, kCropHeight},
      {"past the right edge", SPA_REGION(48, 8, 32, 24), 16, 24},
      {"past the bottom edge", SPA_REGION(16, 40, 32, 24), 32, 8},
      {"past both", SPA_REGION(56, 44, 32, 24), 8, 4},
  };
  wayland::PipeWireTone pipewire(false);
  const std::string socket = (pipewire.runtimeDir() / "pipewire-0").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProducerScript script;
    script.crop = c.crop;
    TestProducer producer(socket, SPA_VIDEO_FORMAT_BGRx, kInsideBgrx, kAroundBgrx, script);
    auto video = consumerOf(producer, socket);
    ASSERT_TRUE(video);
    ASSERT_TRUE(video->waitForFrame(Clock::now() + Millis(5000)));
    const auto frame = *video->newest();
    EXPECT_EQ(frame.view.width, c.width);
    EXPECT_EQ(frame.view.height, c.height);
    EXPECT_EQ(pixelsOtherThan(frame, kInsideBgrx), 0);
    video->release();
  }
}

// A picture the producer marks as corrupted, in its chunk or in its
// header, is given straight back and never taken for the newest.
TEST(PipeWireVideo, PicturesMarkedCorruptedAreNeverHandedOut) {
  wayland::PipeWireTone pipewire(false);
  const std::string socket = (pipewire.runtimeDir() / "pipewire-0").string();
  for (const bool inHeader : {false, true}) {
    SCOPED_TRACE(inHeader ? "header" : "chunk");
    ProducerScript script;
    script.tick = std::chrono::milliseconds(10);
    script.corruptEvery = 2;
    script.corruptInHeader = inHeader;
    TestProducer producer(socket, SPA_VIDEO_FORMAT_BGRx, kInsideBgrx, kAroundBgrx, script);
    auto video = consumerOf(producer, socket);
    ASSERT_TRUE(video);
    int taken = 0;
    int spoiled = 0;
    const auto until = Clock::now() + Millis(1500);
    while (video->waitForFrame(until)) {
      const auto frame = *video->newest();
      if (pixelsOtherThan(frame, kInsideBgrx) != 0) ++spoiled;
      ++taken;
      video->release();
      std::this_thread::sleep_for(Millis(15));
    }
    EXPECT_GE(taken, 10);
    EXPECT_EQ(spoiled, 0) << "of " << taken;
  }
}

// A screen changing 60 times a second captured 5 times a second, for 10 s:
// every frame time takes the newest picture, because each one held before
// it went back to the producer as the next arrived. A buffer kept back
// leaves the producer fewer to paint into until its pictures wait for the
// consumer's frame times.
TEST(PipeWireVideo, AtFiveFramesASecondOfASixtyHertzScreenEachFrameIsTheNewest) {
  wayland::PipeWireTone pipewire(false);
  const std::string socket = (pipewire.runtimeDir() / "pipewire-0").string();
  ProducerScript script;
  script.tick = std::chrono::nanoseconds(1'000'000'000 / 60);
  TestProducer producer(socket, SPA_VIDEO_FORMAT_BGRx, kInsideBgrx, kAroundBgrx, script);
  auto video = consumerOf(producer, socket);
  ASSERT_TRUE(video);
  ASSERT_TRUE(video->waitForFrame(Clock::now() + Millis(5000)));
  video->release();
  int frames = 0;
  int stale = 0;
  std::uint64_t worst = 0;
  const auto end = Clock::now() + Millis(10000);
  for (auto frameTime = Clock::now() + Millis(200); frameTime < end; frameTime += Millis(200)) {
    while (Clock::now() < frameTime) {
      pollfd p{video->fd(), POLLIN, 0};
      const auto left = std::chrono::ceil<Millis>(frameTime - Clock::now()).count();
      ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
      video->dispatch();
    }
    const auto frame = video->newest();
    if (!frame) continue;
    ++frames;
    // Ticks since the picture was painted: about 1 when it is the newest.
    const std::uint64_t lag = producer.ticks() - frame->sequence;
    worst = std::max(worst, lag);
    if (lag > 3) ++stale;
    video->release();
  }
  EXPECT_GE(frames, 45);
  EXPECT_LE(stale, frames / 10) << "worst " << worst << " ticks behind";
  EXPECT_FALSE(video->failure());
}

// The bytes of a picture, row by row without what lies between the rows.
std::vector<std::uint8_t> bytesOf(const PixelView& v) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < v.height; ++y) {
    const auto* row = v.data + static_cast<std::size_t>(y) * v.bytesPerRow;
    out.insert(out.end(), row, row + static_cast<std::size_t>(v.width) * 4);
  }
  return out;
}

// Whether every pixel of the picture has the inside colour's green and red
// (the crop's place in the buffer: around it they differ).
bool showsTheCrop(const PixelView& v) {
  for (int y = 0; y < v.height; ++y) {
    for (int x = 0; x < v.width; ++x) {
      const auto* p = v.data + static_cast<std::size_t>(y) * v.bytesPerRow + static_cast<std::size_t>(x) * 4;
      if (p[1] != kInsideBgrx[1] || p[2] != kInsideBgrx[2]) return false;
    }
  }
  return true;
}

// A picture lent out is the cropped picture, and the producer, painting 100
// a second meanwhile, never paints into its buffer until it is given back;
// given back, the buffer is the producer's again, so that lending every
// picture for many rounds never leaves the producer without one to paint
// into. One picture is lent at a time.
TEST(PipeWireVideo, ALentPictureIsNeverPaintedOverAndItsBufferReturnsWhenGivenBack) {
  wayland::PipeWireTone pipewire(false);
  const std::string socket = (pipewire.runtimeDir() / "pipewire-0").string();
  ProducerScript script;
  script.tick = std::chrono::milliseconds(10);
  script.paintTicks = true;
  script.ownMemFds = true;
  TestProducer producer(socket, SPA_VIDEO_FORMAT_BGRx, kInsideBgrx, kAroundBgrx, script);
  auto video = consumerOf(producer, socket, true);
  ASSERT_TRUE(video);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(video->waitForFrame(Clock::now() + Millis(3000))) << "the producer has no buffer left to paint into";
    const std::uint64_t painted = video->newest()->sequence;
    platform::capture_core::LentPixels* lent = video->lendNewest();
    ASSERT_NE(lent, nullptr);
    const PixelView view = lent->pixels();
    ASSERT_EQ(view.width, kCropWidth);
    ASSERT_EQ(view.height, kCropHeight);
    EXPECT_TRUE(showsTheCrop(view));
    EXPECT_EQ(view.data[0], static_cast<std::uint8_t>(painted));
    const auto before = bytesOf(view);
    // Newer pictures come and go while it is out; none is lent beside it.
    const auto until = Clock::now() + Millis(120);
    while (Clock::now() < until) {
      if (video->waitForFrame(until)) {
        EXPECT_EQ(video->lendNewest(), nullptr) << "a second picture lent while one was out";
        video->release();
      }
    }
    EXPECT_GE(producer.ticks(), painted + 5);
    EXPECT_TRUE(bytesOf(view) == before) << "the lent picture was painted over";
    lent->giveBack();
  }
  EXPECT_FALSE(video->failure());
}

// A lent picture stays readable, unchanged, after the consumer and the
// producer are gone (PipeWire unmaps its buffers with the stream), and is
// given back then without anything to give it back to.
TEST(PipeWireVideo, ALentPictureOutlivesTheConsumer) {
  wayland::PipeWireTone pipewire(false);
  const std::string socket = (pipewire.runtimeDir() / "pipewire-0").string();
  platform::capture_core::LentPixels* lent = nullptr;
  std::vector<std::uint8_t> before;
  {
    ProducerScript script;
    script.ownMemFds = true;
    TestProducer producer(socket, SPA_VIDEO_FORMAT_BGRx, kInsideBgrx, kAroundBgrx, script);
    auto video = consumerOf(producer, socket, true);
    ASSERT_TRUE(video);
    ASSERT_TRUE(video->waitForFrame(Clock::now() + Millis(5000)));
    lent = video->lendNewest();
    ASSERT_NE(lent, nullptr);
    before = bytesOf(lent->pixels());
  }
  const PixelView view = lent->pixels();
  EXPECT_TRUE(showsTheCrop(view));
  EXPECT_TRUE(bytesOf(view) == before);
  lent->giveBack();
}

}  // namespace
}  // namespace vesk::e2e::gnome
