/*
 * Holds the shared memory a compositor writes a screen copy into, together with the wl_shm objects
 * that describe it, as one unit with a single owner. create acquires the descriptor, mapping, pool
 * and buffer in that order; moving hands them on and leaves the source without them; reset
 * releases them in reverse. The wl_* calls in reset use the connection, so a buffer must be gone
 * before its connection is closed.
 */
#include "platform/wayland/wayland_handles.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::platform::wayland {

Result<ShmBuffer> ShmBuffer::create(wl_shm* shm, std::int32_t width, std::int32_t height, std::int32_t stride,
                                    std::uint32_t format) {
  if (shm == nullptr) return base::unexpected(Error{"the Wayland compositor offers no shared memory (wl_shm)"});
  // Four bytes a pixel: a row of 1920 pixels needs a stride of at least 7680, and 1080 such rows
  // make 8,294,400 bytes.
  if (width <= 0 || height <= 0 || stride < width * 4) {
    return base::unexpected(Error{"the Wayland compositor asked for a buffer of " + std::to_string(width) + "x" +
                                  std::to_string(height) + " with " + std::to_string(stride) + " bytes a row"});
  }
  // Each handle is stored in `b` once obtained, so an early return releases it through the
  // destructor.
  ShmBuffer b;
  b.size_ = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  b.fd_ = ::memfd_create("vesk-screencopy", MFD_CLOEXEC);
  if (b.fd_ < 0 || ::ftruncate(b.fd_, static_cast<off_t>(b.size_)) != 0) {
    return base::unexpected(Error{std::string("cannot make shared memory for a screen copy: ") + std::strerror(errno)});
  }
  void* map = ::mmap(nullptr, b.size_, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd_, 0);
  // Tested before it is stored, as MAP_FAILED is not null and reset would try to unmap it.
  if (map == MAP_FAILED) {
    return base::unexpected(Error{std::string("cannot map shared memory for a screen copy: ") + std::strerror(errno)});
  }
  b.map_ = map;
  b.pool_ = wl_shm_create_pool(shm, b.fd_, static_cast<std::int32_t>(b.size_));
  if (b.pool_ == nullptr) return base::unexpected(Error{"cannot create a wl_shm pool"});
  b.buffer_ = wl_shm_pool_create_buffer(b.pool_, 0, width, height, stride, format);
  if (b.buffer_ == nullptr) return base::unexpected(Error{"cannot create a wl_shm buffer"});
  b.width_ = width;
  b.height_ = height;
  b.stride_ = stride;
  b.format_ = format;
  return b;
}

ShmBuffer::ShmBuffer(ShmBuffer&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      map_(std::exchange(o.map_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      pool_(std::exchange(o.pool_, nullptr)),
      buffer_(std::exchange(o.buffer_, nullptr)),
      width_(o.width_),
      height_(o.height_),
      stride_(o.stride_),
      format_(o.format_) {}

ShmBuffer& ShmBuffer::operator=(ShmBuffer&& o) noexcept {
  if (this != &o) {
    // Frees what this object held before, which the assignments below would otherwise leak.
    reset();
    fd_ = std::exchange(o.fd_, -1);
    map_ = std::exchange(o.map_, nullptr);
    size_ = std::exchange(o.size_, 0);
    pool_ = std::exchange(o.pool_, nullptr);
    buffer_ = std::exchange(o.buffer_, nullptr);
    width_ = o.width_;
    height_ = o.height_;
    stride_ = o.stride_;
    format_ = o.format_;
  }
  return *this;
}

ShmBuffer::~ShmBuffer() { reset(); }

void ShmBuffer::reset() {
  if (buffer_ != nullptr) wl_buffer_destroy(buffer_);
  if (pool_ != nullptr) wl_shm_pool_destroy(pool_);
  if (map_ != nullptr) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
  // Cleared so that a second call, such as the destructor's after a move, finds nothing to
  // release.
  buffer_ = nullptr;
  pool_ = nullptr;
  map_ = nullptr;
  fd_ = -1;
  size_ = 0;
}

}  // namespace vesk::platform::wayland
