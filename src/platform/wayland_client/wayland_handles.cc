/*
 * Allocates the memory behind one wl_shm buffer and ties the lifetimes of its parts together.
 * create() builds them in dependency order: a memory file, its mapping, a pool over the file, then
 * a buffer over the pool. The half-built object owns each part as soon as it exists, so an early
 * error return releases whatever was already made. Moves hand the parts on, and reset() serves
 * both the destructor and move assignment.
 */
#include "platform/wayland_client/wayland_handles.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::platform::wayland_client {

Result<ShmBuffer> ShmBuffer::create(wl_shm* shm, std::int32_t width, std::int32_t height, std::int32_t stride,
                                    std::uint32_t format) {
  if (shm == nullptr) return base::unexpected(Error{"the Wayland compositor offers no shared memory (wl_shm)"});
  // Four bytes a pixel is the minimum, so a width of 100 needs a stride of at least 400; a larger
  // stride is accepted as row padding.
  if (width <= 0 || height <= 0 || stride < width * 4) {
    return base::unexpected(Error{"the Wayland compositor asked for a buffer of " + std::to_string(width) + "x" +
                                  std::to_string(height) + " with " + std::to_string(stride) + " bytes a row"});
  }
  ShmBuffer b;
  const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  b.fd_.reset(::memfd_create("vesk-screencopy", MFD_CLOEXEC));
  // A new memory file is empty; without this resize, touching the mapping would raise SIGBUS.
  if (!b.fd_ || ::ftruncate(b.fd_.get(), static_cast<off_t>(size)) != 0) {
    return base::unexpected(Error{std::string("cannot make shared memory for a screen copy: ") + std::strerror(errno)});
  }
  auto map = base::MappedMemory::mapShared(b.fd_.get(), size);
  if (!map) {
    return base::unexpected(Error{std::string("cannot map shared memory for a screen copy: ") + std::strerror(errno)});
  }
  b.map_ = std::move(*map);
  b.pool_ = wl_shm_create_pool(shm, b.fd_.get(), static_cast<std::int32_t>(size));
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
    : fd_(std::move(o.fd_)),
      map_(std::move(o.map_)),
      pool_(std::exchange(o.pool_, nullptr)),
      buffer_(std::exchange(o.buffer_, nullptr)),
      width_(o.width_),
      height_(o.height_),
      stride_(o.stride_),
      format_(o.format_) {}

ShmBuffer& ShmBuffer::operator=(ShmBuffer&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::move(o.fd_);
    map_ = std::move(o.map_);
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
  map_.reset();
  fd_.reset();
  // Cleared so that a later reset(), such as the destructor's, finds nothing left to destroy.
  buffer_ = nullptr;
  pool_ = nullptr;
}

}  // namespace vesk::platform::wayland_client
