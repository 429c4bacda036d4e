#include "platform/pipewire/pipewire_video.h"

#include <libyuv.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/mapped_memory.h"
#include "base/monotonic_clock.h"
#include "platform/capture_core/pixels.h"

namespace vesk::platform::pipewire {

namespace {

constexpr int kLargestSide = 16384;

std::optional<std::pair<PixelOrder, bool>> orderOf(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return std::pair{PixelOrder::bgra, false};
    case SPA_VIDEO_FORMAT_BGRA:
      return std::pair{PixelOrder::bgra, true};
    case SPA_VIDEO_FORMAT_RGBx:
      return std::pair{PixelOrder::rgba, false};
    case SPA_VIDEO_FORMAT_RGBA:
      return std::pair{PixelOrder::rgba, true};
    default:
      return std::nullopt;
  }
}

// A connected socket of the daemon at `path`, or none (errno set).
base::UniqueFd connectSocket(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return {};
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    fd.reset();
    errno = saved;
    return {};
  }
  return fd;
}

// Buffers lent out and given back on other threads, for the loop's thread
// to queue to the producer: a give-back signals the loop's event, so that
// the producer has the buffer again as soon as the frame is done, not at
// the capture's next look.
struct Returns {
  std::mutex mutex;
  std::vector<std::uint64_t> serials;  // of the records given back
  // The loop and its event while the consumer lives; null after.
  pw_loop* loop = nullptr;
  spa_source* event = nullptr;
};

// A buffer of the stream whose memory this consumer mapped itself, so that
// its picture can be lent out: the mapping lives with the record, which a
// lend keeps alive whatever PipeWire does with the buffer meanwhile (it
// unmaps its own mapping when the buffer is removed).
class BufferRecord final : public capture_core::LentPixels {
 public:
  BufferRecord(pw_buffer* b, std::uint64_t s, base::MappedMemory m, std::size_t skip, std::shared_ptr<Returns> r)
      : buffer(b), serial(s), map(std::move(m)), start(map.data() + skip), returns(std::move(r)) {}

  PixelView pixels() const override { return view; }

  void giveBack() override {
    {
      const std::lock_guard lock(returns->mutex);
      returns->serials.push_back(serial);
      if (returns->loop != nullptr) pw_loop_signal_event(returns->loop, returns->event);
    }
    // Last: this may be the last reference to the record.
    const auto keep = std::move(self);
  }

  // The loop's thread's, except `view` and `self`, which pass to whoever
  // holds the lend and back with giveBack.
  pw_buffer* buffer;  // null once PipeWire removed it
  const std::uint64_t serial;
  const base::MappedMemory map;
  const std::uint8_t* const start;  // the byte of `map` at the buffer's mapoffset
  const std::shared_ptr<Returns> returns;
  bool lent = false;
  PixelView view;
  std::shared_ptr<BufferRecord> self;  // while lent
};

}  // namespace

bool convertFrameInto(const VideoFrame& frame, std::uint8_t* dst, std::size_t dstBytesPerRow, int dstWidth,
                      int dstHeight) {
  if (!capture_core::scaleIntoOpaque(frame.view, dst, dstBytesPerRow, dstWidth, dstHeight, true)) return false;
  if (frame.order == PixelOrder::rgba) {
    // R, G, B, A in memory is libyuv's ABGR; swapping in place is per pixel.
    const auto stride = static_cast<int>(dstBytesPerRow);
    if (libyuv::ABGRToARGB(dst, stride, dst, stride, dstWidth, dstHeight) != 0) return false;
  }
  return true;
}

struct PipeWireVideo::Impl {
  Options options;
  pw_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook streamListener{};
  bool entered = false;

  bool negotiated = false;
  int width = 0;
  int height = 0;
  PixelOrder order = PixelOrder::bgra;
  bool hasAlpha = false;
  bool reachedPaused = false;
  bool nodeRemoved = false;      // the producer's node left the graph
  pw_buffer* held = nullptr;     // the newest frame, not yet given back
  std::int64_t heldArrived = 0;  // when it arrived (monotonic microseconds)
  std::optional<Error> failure;
  // The buffers mapped here too (user_data points at the record).
  std::vector<std::shared_ptr<BufferRecord>> records;
  std::uint64_t nextSerial = 1;
  const std::shared_ptr<Returns> returns = std::make_shared<Returns>();
  std::vector<std::uint64_t> returning;  // reused by queueReturned
  int lentNow = 0;                       // records lent out whose buffers are still the stream's

  ~Impl() {
    {
      // A lend given back from now on finds no loop to wake.
      const std::lock_guard lock(returns->mutex);
      returns->loop = nullptr;
      returns->event = nullptr;
    }
    if (stream != nullptr) {
      if (held != nullptr) pw_stream_queue_buffer(stream, held);
      spa_hook_remove(&streamListener);
      pw_stream_disconnect(stream);
      pw_stream_destroy(stream);
    }
    if (registry != nullptr) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core != nullptr) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
    }
    if (context != nullptr) pw_context_destroy(context);
    if (loop != nullptr) {
      if (entered) pw_loop_leave(loop);
      pw_loop_destroy(loop);
    }
  }

  void fail(std::string why) {
    if (!failure) failure = Error{std::move(why)};
  }

  static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    if (id != PW_ID_CORE && res != -EPIPE) return;  // an error of one object; the stream's own state says more
    self->fail(res == -EPIPE ? "the PipeWire connection was lost"
                             : std::string("PipeWire failed: ") + (message != nullptr ? message : "unknown error"));
  }

  static void onGlobalRemoved(void* data, std::uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    if (id == self->options.nodeId) self->nodeRemoved = true;
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    switch (state) {
      case PW_STREAM_STATE_ERROR:
        // A session manager may report the producer's going as an error of
        // the stream ("target not found"): that is the cast's end.
        if (self->reachedPaused && self->nodeRemoved) {
          self->fail("the screen cast of " + self->options.description + " ended");
        } else {
          self->fail("the screen cast of " + self->options.description +
                     " failed: " + (error ? error : "unknown error"));
        }
        break;
      case PW_STREAM_STATE_UNCONNECTED:
        if (self->reachedPaused) self->fail("the screen cast of " + self->options.description + " ended");
        break;
      case PW_STREAM_STATE_PAUSED:
      case PW_STREAM_STATE_STREAMING:
        self->reachedPaused = true;
        break;
      default:
        break;
    }
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
      self->fail("the screen cast of " + self->options.description + " offers no raw video");
      return;
    }
    const auto order = orderOf(info.format);
    if (!order || info.size.width < 1 || info.size.height < 1 || info.size.width > kLargestSide ||
        info.size.height > kLargestSide) {
      self->fail("the screen cast of " + self->options.description + " has an unusable format");
      return;
    }
    self->width = static_cast<int>(info.size.width);
    self->height = static_cast<int>(info.size.height);
    self->order = order->first;
    self->hasAlpha = order->second;
    self->negotiated = true;

    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(self->options.lends ? 6 : 4, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    pw_stream_update_params(self->stream, params, 3);
  }

  // Whether the buffer holds a whole picture this consumer can read.
  bool usable(const pw_buffer* b) const {
    if (!negotiated || b == nullptr || b->buffer == nullptr || b->buffer->n_datas < 1) return false;
    const spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0) return false;
    if ((d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return false;
    if (const auto* h = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      if ((h->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) return false;
    }
    const std::uint64_t stride =
        d.chunk->stride > 0 ? static_cast<std::uint64_t>(d.chunk->stride) : static_cast<std::uint64_t>(width) * 4;
    if (stride < static_cast<std::uint64_t>(width) * 4) return false;
    const std::uint64_t need = static_cast<std::uint64_t>(d.chunk->offset) +
                               stride * static_cast<std::uint64_t>(height - 1) + static_cast<std::uint64_t>(width) * 4;
    return need <= d.maxsize;
  }

  // A buffer of a descriptor is mapped here as well, so that its picture
  // can be lent out past the buffer's removal; a failed mapping only means
  // its pictures are copied.
  static void onAddBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<Impl*>(data);
    b->user_data = nullptr;
    if (b->buffer == nullptr || b->buffer->n_datas < 1) return;
    const spa_data& d = b->buffer->datas[0];
    if (d.type != SPA_DATA_MemFd || d.fd < 0 || d.maxsize == 0) return;
    static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t from = d.mapoffset / page * page;
    const std::uint64_t skip = d.mapoffset - from;
    auto map =
        base::MappedMemory::mapSharedReadOnly(static_cast<int>(d.fd), skip + d.maxsize, static_cast<off_t>(from));
    if (!map) return;
    auto record = std::make_shared<BufferRecord>(b, self->nextSerial++, std::move(*map), skip, self->returns);
    b->user_data = record.get();
    self->records.push_back(std::move(record));
  }

  // Buffers go when the format changes or the stream ends; one held here is
  // then no longer ours to give back, nor one lent out (whose record keeps
  // its own mapping until the lend is given back).
  static void onRemoveBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<Impl*>(data);
    if (self->held == b) self->held = nullptr;
    auto& records = self->records;
    const auto it = std::find_if(records.begin(), records.end(), [b](const auto& r) { return r->buffer == b; });
    if (it != records.end()) {
      if ((*it)->lent) --self->lentNow;
      (*it)->buffer = nullptr;
      records.erase(it);
    }
    b->user_data = nullptr;
  }

  // Gives the producer back the buffers whose lends were given back, unless
  // PipeWire removed them meanwhile.
  void queueReturned() {
    {
      const std::lock_guard lock(returns->mutex);
      if (returns->serials.empty()) return;
      returning.swap(returns->serials);
    }
    for (const std::uint64_t serial : returning) {
      for (const auto& r : records) {
        if (r->serial != serial || !r->lent) continue;
        r->lent = false;
        --lentNow;
        if (r->buffer != nullptr) pw_stream_queue_buffer(stream, r->buffer);
        break;
      }
    }
    returning.clear();
  }

  static void onReturned(void* data, std::uint64_t) { static_cast<Impl*>(data)->queueReturned(); }

  // One picture lent out at a time: with the newest held as well, the
  // producer still has buffers to paint into. A producer that finds none
  // drops the picture, and a change that is not followed by another would
  // never reach the capture.
  capture_core::LentPixels* lendHeld() {
    if (held == nullptr || lentNow > 0) return nullptr;
    auto* record = static_cast<BufferRecord*>(held->user_data);
    const auto f = frame();
    if (record == nullptr || record->lent || !f) return nullptr;
    const spa_data& d = held->buffer->datas[0];
    // The same bytes in this consumer's own mapping: `data` is PipeWire's
    // mapping of the descriptor from mapoffset, as `start` is.
    record->view = f->view;
    record->view.data = record->start + (f->view.data - static_cast<const std::uint8_t*>(d.data));
    for (const auto& r : records) {
      if (r.get() == record) record->self = r;
    }
    record->lent = true;
    ++lentNow;
    held = nullptr;
    return record;
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      if (!self->usable(b)) {
        pw_stream_queue_buffer(self->stream, b);
        continue;
      }
      if (newest != nullptr) pw_stream_queue_buffer(self->stream, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    if (self->held != nullptr) pw_stream_queue_buffer(self->stream, self->held);
    self->held = newest;
    self->heldArrived = base::monotonicMicros();
  }

  // The producer's presentation time (nanoseconds; compositors take it
  // from the monotonic clock, and write -1 or 0 when they have none) when
  // it is plausible, else the buffer's arrival. Without it a frame would be
  // timed when the capture's next frame time takes it, up to an interval
  // after the compositor painted it.
  std::int64_t capturedAt(const spa_meta_header* header) const {
    if (header != nullptr) {
      if (const auto stamped = base::plausibleCaptureTime(header->pts / 1000, heldArrived)) return *stamped;
    }
    return heldArrived;
  }

  std::optional<VideoFrame> frame() const {
    if (held == nullptr) return std::nullopt;
    const spa_data& d = held->buffer->datas[0];
    const std::size_t stride =
        d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : static_cast<std::size_t>(width) * 4;
    int x = 0;
    int y = 0;
    int w = width;
    int h = height;
    // A window cast comes inside a monitor-sized buffer; the crop says where.
    if (const auto* crop = static_cast<const spa_meta_region*>(
            spa_buffer_find_meta_data(held->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
      if (spa_meta_region_is_valid(crop)) {
        const auto cx = std::clamp<std::int64_t>(crop->region.position.x, 0, width);
        const auto cy = std::clamp<std::int64_t>(crop->region.position.y, 0, height);
        const auto cw = std::min<std::int64_t>(crop->region.size.width, width - cx);
        const auto ch = std::min<std::int64_t>(crop->region.size.height, height - cy);
        if (cw > 0 && ch > 0) {
          x = static_cast<int>(cx);
          y = static_cast<int>(cy);
          w = static_cast<int>(cw);
          h = static_cast<int>(ch);
        }
      }
    }
    VideoFrame f;
    const auto* base = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
    f.view = PixelView{base + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, w, h, stride};
    f.order = order;
    f.hasAlpha = hasAlpha;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(held->buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header != nullptr) f.sequence = header->seq;
    f.capturedAt = capturedAt(header);
    return f;
  }
};

Result<std::unique_ptr<PipeWireVideo>> PipeWireVideo::open(const Options& options, base::UniqueFd remote) {
  pw_init(nullptr, nullptr);
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (!remote) {
    remote = connectSocket(options.socketPath);
    if (!remote) {
      return base::unexpected(
          Error{"cannot connect to PipeWire at " + options.socketPath + ": " + std::strerror(errno)});
    }
  }
  impl->loop = pw_loop_new(nullptr);
  if (impl->loop == nullptr) {
    return base::unexpected(Error{std::string("cannot make a PipeWire loop: ") + std::strerror(errno)});
  }
  pw_loop_enter(impl->loop);
  impl->entered = true;
  impl->returns->event = pw_loop_add_event(impl->loop, &Impl::onReturned, impl.get());
  if (impl->returns->event == nullptr) {
    return base::unexpected(Error{std::string("cannot make a PipeWire loop event: ") + std::strerror(errno)});
  }
  impl->returns->loop = impl->loop;
  {
    std::unique_lock<std::mutex> lock;
    if (options.contextLock != nullptr) lock = std::unique_lock(*options.contextLock);
    impl->context = pw_context_new(impl->loop, nullptr, 0);
  }
  if (impl->context == nullptr) {
    return base::unexpected(Error{std::string("cannot make a PipeWire context: ") + std::strerror(errno)});
  }
  // Handed over: PipeWire closes it with the core.
  impl->core = pw_context_connect_fd(impl->context, remote.release(), nullptr, 0);
  if (impl->core == nullptr) {
    return base::unexpected(Error{std::string("cannot connect to PipeWire: ") + std::strerror(errno)});
  }
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &Impl::onCoreError;
    return e;
  }();
  pw_core_add_listener(impl->core, &impl->coreListener, &coreEvents, impl.get());
  // Only for the producer's node leaving: the stream's own states say the rest.
  impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
  if (impl->registry == nullptr) {
    return base::unexpected(Error{std::string("cannot watch PipeWire's objects: ") + std::strerror(errno)});
  }
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = &Impl::onGlobalRemoved;
    return e;
  }();
  pw_registry_add_listener(impl->registry, &impl->registryListener, &registryEvents, impl.get());

  impl->stream = pw_stream_new(impl->core, "vesk-capture",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (impl->stream == nullptr) {
    return base::unexpected(Error{std::string("cannot make a PipeWire stream: ") + std::strerror(errno)});
  }
  static const pw_stream_events streamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Impl::onStateChanged;
    e.param_changed = &Impl::onParamChanged;
    e.process = &Impl::onProcess;
    e.add_buffer = &Impl::onAddBuffer;
    e.remove_buffer = &Impl::onRemoveBuffer;
    return e;
  }();
  pw_stream_add_listener(impl->stream, &impl->streamListener, &streamEvents, impl.get());

  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_rectangle defaultSize{1280, 720};
  spa_rectangle smallest{1, 1};
  spa_rectangle largest{kLargestSide, kLargestSide};
  spa_fraction anyRate{0, 1};
  const auto fps = static_cast<std::uint32_t>(std::clamp(options.maxFramesPerSecond, 1, 1000));
  spa_fraction maxRate{fps, 1};
  spa_fraction slowest{1, 1};
  // The producer paints at most this often: a capture that delivers 30 a
  // second keeps the compositor from rendering 60.
  const auto* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &smallest, &largest),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&anyRate), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &slowest, &maxRate)));
  const spa_pod* params[] = {format};
  const int r = pw_stream_connect(impl->stream, PW_DIRECTION_INPUT, options.nodeId,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                               PW_STREAM_FLAG_DONT_RECONNECT),
                                  params, 1);
  if (r < 0) {
    return base::unexpected(
        Error{"cannot connect to the screen cast of " + options.description + ": " + std::strerror(-r)});
  }
  return std::unique_ptr<PipeWireVideo>(new PipeWireVideo(std::move(impl)));
}

PipeWireVideo::PipeWireVideo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireVideo::~PipeWireVideo() = default;

int PipeWireVideo::fd() const { return pw_loop_get_fd(impl_->loop); }

void PipeWireVideo::dispatch() { pw_loop_iterate(impl_->loop, 0); }

std::optional<VideoFrame> PipeWireVideo::newest() const { return impl_->frame(); }

void PipeWireVideo::release() {
  if (impl_->held == nullptr) return;
  pw_stream_queue_buffer(impl_->stream, std::exchange(impl_->held, nullptr));
}

capture_core::LentPixels* PipeWireVideo::lendNewest() { return impl_->lendHeld(); }

std::optional<Error> PipeWireVideo::failure() const { return impl_->failure; }

bool PipeWireVideo::waitForFrame(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    dispatch();
    if (impl_->held != nullptr) return true;
    if (impl_->failure) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    pollfd p{fd(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
  }
}

}  // namespace vesk::platform::pipewire
