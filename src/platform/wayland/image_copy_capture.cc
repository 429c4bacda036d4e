#include "platform/wayland/image_copy_capture.h"

#include <algorithm>
#include <utility>

#include "base/monotonic_clock.h"

namespace vesk::platform::wayland {

namespace {

constexpr std::uint32_t kVersion = 1;

template <class T>
T* bindGlobal(Connection& c, const wl_interface& interface) {
  return static_cast<T*>(c.bindGlobal(interface, kVersion));
}

const ext_foreign_toplevel_handle_v1_listener kToplevelListener = {
    [](void* data, ext_foreign_toplevel_handle_v1*) { static_cast<Toplevel*>(data)->closed = true; },
    [](void* data, ext_foreign_toplevel_handle_v1*) {
      auto* t = static_cast<Toplevel*>(data);
      t->title = t->pendingTitle;
      t->appId = t->pendingAppId;
      if (t->identifier.empty()) t->identifier = t->pendingIdentifier;  // it never changes
      t->described = true;
    },
    [](void* data, ext_foreign_toplevel_handle_v1*, const char* title) {
      static_cast<Toplevel*>(data)->pendingTitle = title != nullptr ? title : "";
    },
    [](void* data, ext_foreign_toplevel_handle_v1*, const char* appId) {
      static_cast<Toplevel*>(data)->pendingAppId = appId != nullptr ? appId : "";
    },
    [](void* data, ext_foreign_toplevel_handle_v1*, const char* identifier) {
      static_cast<Toplevel*>(data)->pendingIdentifier = identifier != nullptr ? identifier : "";
    },
};

}  // namespace

void destroyCopyManager(ext_image_copy_capture_manager_v1* manager) {
  ext_image_copy_capture_manager_v1_destroy(manager);
}
void destroyOutputSourceManager(ext_output_image_capture_source_manager_v1* manager) {
  ext_output_image_capture_source_manager_v1_destroy(manager);
}
void destroyToplevelSourceManager(ext_foreign_toplevel_image_capture_source_manager_v1* manager) {
  ext_foreign_toplevel_image_capture_source_manager_v1_destroy(manager);
}
void destroyToplevelList(ext_foreign_toplevel_list_v1* list) { ext_foreign_toplevel_list_v1_destroy(list); }
void destroyToplevelHandle(ext_foreign_toplevel_handle_v1* handle) { ext_foreign_toplevel_handle_v1_destroy(handle); }
void destroyCaptureSource(ext_image_capture_source_v1* source) { ext_image_capture_source_v1_destroy(source); }
void destroyCopySession(ext_image_copy_capture_session_v1* session) {
  ext_image_copy_capture_session_v1_destroy(session);
}
void destroyCopyFrame(ext_image_copy_capture_frame_v1* frame) { ext_image_copy_capture_frame_v1_destroy(frame); }

std::uint32_t windowIdForToplevel(std::string_view identifier) {
  // FNV-1a: stable across processes and builds, unlike std::hash.
  std::uint32_t h = 2166136261u;
  for (const char c : identifier) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

bool offersImageCopies(const Connection& connection) {
  return connection.findGlobal(ext_image_copy_capture_manager_v1_interface.name) != nullptr &&
         (connection.findGlobal(ext_output_image_capture_source_manager_v1_interface.name) != nullptr ||
          connection.findGlobal(ext_foreign_toplevel_image_capture_source_manager_v1_interface.name) != nullptr);
}

Result<std::unique_ptr<ImageCopyCapture>> ImageCopyCapture::bind(Connection& connection,
                                                                 std::chrono::milliseconds timeout) {
  std::unique_ptr<ImageCopyCapture> c(new ImageCopyCapture(connection));
  c->manager_.reset(
      bindGlobal<ext_image_copy_capture_manager_v1>(connection, ext_image_copy_capture_manager_v1_interface));
  if (!c->manager_) return std::unique_ptr<ImageCopyCapture>();
  c->outputSources_.reset(bindGlobal<ext_output_image_capture_source_manager_v1>(
      connection, ext_output_image_capture_source_manager_v1_interface));
  c->toplevelSources_.reset(bindGlobal<ext_foreign_toplevel_image_capture_source_manager_v1>(
      connection, ext_foreign_toplevel_image_capture_source_manager_v1_interface));
  if (!c->outputSources_ && !c->toplevelSources_) return std::unique_ptr<ImageCopyCapture>();
  if (c->toplevelSources_) {
    c->list_.reset(bindGlobal<ext_foreign_toplevel_list_v1>(connection, ext_foreign_toplevel_list_v1_interface));
    if (c->list_) {
      static const ext_foreign_toplevel_list_v1_listener listener = {&ImageCopyCapture::onToplevel,
                                                                     &ImageCopyCapture::onFinished};
      ext_foreign_toplevel_list_v1_add_listener(c->list_.get(), &listener, c.get());
      // The list announces every toplevel with its first description at once.
      if (auto e = connection.roundtrip(timeout)) return base::unexpected(*e);
    }
  }
  return c;
}

ImageCopyCapture::~ImageCopyCapture() {
  toplevels_.clear();  // handles before the list
  if (list_) ext_foreign_toplevel_list_v1_stop(list_.get());
}

void ImageCopyCapture::onToplevel(void* data, ext_foreign_toplevel_list_v1*, ext_foreign_toplevel_handle_v1* handle) {
  auto* c = static_cast<ImageCopyCapture*>(data);
  auto t = std::make_unique<Toplevel>();
  t->handle.reset(handle);
  ext_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, t.get());
  c->toplevels_.push_back(std::move(t));
}

void ImageCopyCapture::onFinished(void*, ext_foreign_toplevel_list_v1*) {}

Toplevel* ImageCopyCapture::findToplevel(std::uint32_t windowId) const {
  for (const auto& t : toplevels_) {
    if (t->described && !t->closed && windowIdForToplevel(t->identifier) == windowId) return t.get();
  }
  return nullptr;
}

void ImageCopyCapture::pruneClosed() {
  std::erase_if(toplevels_, [](const std::unique_ptr<Toplevel>& t) { return t->closed; });
}

CaptureSourceProxy ImageCopyCapture::sourceFor(const Output& output) const {
  if (!outputSources_ || !output.output) return {};
  return CaptureSourceProxy(
      ext_output_image_capture_source_manager_v1_create_source(outputSources_.get(), output.output.get()));
}

CaptureSourceProxy ImageCopyCapture::sourceFor(const Toplevel& toplevel) const {
  if (!toplevelSources_ || !toplevel.handle || toplevel.closed) return {};
  return CaptureSourceProxy(ext_foreign_toplevel_image_capture_source_manager_v1_create_source(toplevelSources_.get(),
                                                                                               toplevel.handle.get()));
}

const ext_image_copy_capture_session_v1_listener CopySession::kSessionListener = {
    [](void* data, ext_image_copy_capture_session_v1*, std::uint32_t width, std::uint32_t height) {
      static_cast<CopySession*>(data)->constraints_.bufferSize(width, height);
    },
    [](void* data, ext_image_copy_capture_session_v1*, std::uint32_t format) {
      static_cast<CopySession*>(data)->constraints_.shmFormat(format);
    },
    [](void*, ext_image_copy_capture_session_v1*, wl_array*) {},
    [](void*, ext_image_copy_capture_session_v1*, std::uint32_t, wl_array*) {},
    [](void* data, ext_image_copy_capture_session_v1*) { static_cast<CopySession*>(data)->constraints_.done(); },
    [](void* data, ext_image_copy_capture_session_v1*) {
      auto* s = static_cast<CopySession*>(data);
      s->stopped_ = true;
      if (s->frameState_ == FrameState::capturing) {
        s->frameState_ = FrameState::failed;
        s->failure_ = Failure::stopped;
      }
    },
};

const ext_image_copy_capture_frame_v1_listener CopySession::kFrameListener = {
    [](void*, ext_image_copy_capture_frame_v1*, std::uint32_t) {},
    [](void*, ext_image_copy_capture_frame_v1*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {},
    [](void* data, ext_image_copy_capture_frame_v1*, std::uint32_t secHi, std::uint32_t secLo, std::uint32_t nsec) {
      // On the presentation clock, which is the monotonic one where it is
      // plausible at all.
      auto* s = static_cast<CopySession*>(data);
      const std::int64_t now = base::monotonicMicros();
      const std::uint64_t seconds = (std::uint64_t{secHi} << 32) | secLo;
      if (seconds < std::uint64_t{1} << 40 && nsec < 1'000'000'000u) {
        const auto stamped = static_cast<std::int64_t>(seconds) * 1'000'000 + static_cast<std::int64_t>(nsec / 1000);
        s->capturedAt_ = base::plausibleCaptureTime(stamped, now).value_or(0);
      }
    },
    [](void* data, ext_image_copy_capture_frame_v1*) {
      auto* s = static_cast<CopySession*>(data);
      if (s->frameState_ != FrameState::capturing) return;
      s->frameState_ = FrameState::ready;
      if (s->capturedAt_ == 0) s->capturedAt_ = base::monotonicMicros();
      s->bufferIntact_ = true;
    },
    [](void* data, ext_image_copy_capture_frame_v1*, std::uint32_t reason) {
      auto* s = static_cast<CopySession*>(data);
      if (s->frameState_ != FrameState::capturing) return;
      s->frameState_ = FrameState::failed;
      s->failure_ = reason == EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS
                        ? Failure::bufferConstraints
                    : reason == EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED ? Failure::stopped
                                                                                       : Failure::unknown;
      if (s->failure_ == Failure::stopped) s->stopped_ = true;
      s->bufferIntact_ = false;  // the copy may have been left half done
    },
};

std::unique_ptr<CopySession> CopySession::open(const ImageCopyCapture& capture, CaptureSourceProxy source,
                                               bool paintCursor) {
  std::unique_ptr<CopySession> s(new CopySession(capture));
  s->source_ = std::move(source);
  if (!s->source_) {
    s->stopped_ = true;
    return s;
  }
  s->session_.reset(ext_image_copy_capture_manager_v1_create_session(
      capture.manager(), s->source_.get(), paintCursor ? EXT_IMAGE_COPY_CAPTURE_MANAGER_V1_OPTIONS_PAINT_CURSORS : 0));
  ext_image_copy_capture_session_v1_add_listener(s->session_.get(), &kSessionListener, s.get());
  return s;
}

CopySession::~CopySession() {
  frame_.reset();
  session_.reset();
}

std::optional<Error> CopySession::capture(ShmBuffer& buffer) {
  frame_.reset();
  frameState_ = FrameState::none;
  if (stopped_) return Error{"the image copy session was stopped"};
  if (auto bad = constraints_.unusable()) return bad;
  const auto& layout = constraints_.layout();
  if (!layout) return Error{"the Wayland compositor has not said what to copy into yet"};
  if (!buffer.matches(layout->width, layout->height, layout->stride, layout->format)) {
    buffer = ShmBuffer();
    auto made =
        ShmBuffer::create(capture_.connection().shm(), layout->width, layout->height, layout->stride, layout->format);
    if (!made) return made.error();
    buffer = std::move(*made);
    bufferIntact_ = false;
  }
  frame_.reset(ext_image_copy_capture_session_v1_create_frame(session_.get()));
  ext_image_copy_capture_frame_v1_add_listener(frame_.get(), &kFrameListener, this);
  ext_image_copy_capture_frame_v1_attach_buffer(frame_.get(), buffer.buffer());
  // A buffer that still holds the last image whole needs only what changed
  // since; any other needs all of it.
  if (!bufferIntact_ || lastBuffer_ != buffer.buffer()) {
    ext_image_copy_capture_frame_v1_damage_buffer(frame_.get(), 0, 0, layout->width, layout->height);
  }
  ext_image_copy_capture_frame_v1_capture(frame_.get());
  lastBuffer_ = buffer.buffer();
  bufferIntact_ = false;  // until the copy is ready
  frameBuffer_ = &buffer;
  frameState_ = FrameState::capturing;
  capturedAt_ = 0;
  return std::nullopt;
}

CopiedImage CopySession::image() const {
  if (frameState_ != FrameState::ready || frameBuffer_ == nullptr) return {};
  const ShmBuffer& b = *frameBuffer_;
  return CopiedImage{PixelView{b.data(), b.width(), b.height(), static_cast<std::size_t>(b.stride())}, false,
                     b.format() == kShmXrgb8888};
}

void CopySession::releaseFrame() {
  frame_.reset();
  frameState_ = FrameState::none;
}

}  // namespace vesk::platform::wayland
