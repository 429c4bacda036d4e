#pragma once

// Move-only owners of the Wayland client objects the backend creates: the
// display connection, protocol objects (proxies) and wl_shm buffers with their
// memory. Each owner releases what it holds when destroyed or reset, so that
// nothing outlives its connection by accident: owners of objects made on a
// connection must be destroyed before the connection's owner.

#include <wayland-client.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/mapped_memory.h"
#include "base/unique_fd.h"
#include "platform/capture_service.h"

namespace vesk::platform::wayland_client {

// Owns one client proxy and destroys it with `Destroy` (the protocol's
// destructor request where it has one, else wl_proxy_destroy).
template <class T, void (*Destroy)(T*)>
class Proxy {
 public:
  Proxy() = default;
  explicit Proxy(T* p) : p_(p) {}
  Proxy(Proxy&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Proxy& operator=(Proxy&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  ~Proxy() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(T* p = nullptr) {
    if (p_ != nullptr) Destroy(p_);
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

// Owns the connection to a compositor; disconnects when destroyed.
class DisplayHandle {
 public:
  DisplayHandle() = default;
  explicit DisplayHandle(wl_display* d) : d_(d) {}
  DisplayHandle(DisplayHandle&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
  DisplayHandle& operator=(DisplayHandle&& o) noexcept {
    if (this != &o) {
      reset();
      d_ = std::exchange(o.d_, nullptr);
    }
    return *this;
  }
  DisplayHandle(const DisplayHandle&) = delete;
  DisplayHandle& operator=(const DisplayHandle&) = delete;
  ~DisplayHandle() { reset(); }

  wl_display* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }
  void reset() {
    if (d_ != nullptr) wl_display_disconnect(d_);
    d_ = nullptr;
  }

 private:
  wl_display* d_ = nullptr;
};

// One wl_shm buffer: an anonymous memory file, its mapping in this process, the
// compositor's pool over it and one buffer covering it. Move-only; everything
// is released together.
class ShmBuffer {
 public:
  // A buffer of width x height pixels, `stride` bytes a row, in `format` (a
  // wl_shm format), or why it cannot be made.
  static Result<ShmBuffer> create(wl_shm* shm, std::int32_t width, std::int32_t height, std::int32_t stride,
                                  std::uint32_t format);

  ShmBuffer() = default;
  ShmBuffer(ShmBuffer&& o) noexcept;
  ShmBuffer& operator=(ShmBuffer&& o) noexcept;
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;
  ~ShmBuffer();

  explicit operator bool() const { return buffer_ != nullptr; }
  wl_buffer* buffer() const { return buffer_; }
  const std::uint8_t* data() const { return map_.data(); }
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::int32_t stride() const { return stride_; }
  std::uint32_t format() const { return format_; }
  bool matches(std::int32_t width, std::int32_t height, std::int32_t stride, std::uint32_t format) const {
    return buffer_ != nullptr && width == width_ && height == height_ && stride == stride_ && format == format_;
  }

 private:
  void reset();
  base::UniqueFd fd_;
  base::MappedMemory map_;
  wl_shm_pool* pool_ = nullptr;
  wl_buffer* buffer_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t stride_ = 0;
  std::uint32_t format_ = 0;
};

}  // namespace vesk::platform::wayland_client
