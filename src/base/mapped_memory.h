#pragma once

// The owner of one memory mapping (mmap): unmapped when the owner goes or is
// reset. Move-only.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace vesk::base {

class MappedMemory {
 public:
  // `bytes` of the descriptor's file from its start, shared and readable and
  // writable; none when the system refuses (errno tells why).
  static std::optional<MappedMemory> mapShared(int fd, std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return std::nullopt;
    return MappedMemory(p, bytes);
  }

  // `bytes` of the descriptor's file from `offset` (a multiple of the page
  // size), shared and read-only, so that a file sealed against writing maps
  // too; none when the system refuses (errno tells why).
  static std::optional<MappedMemory> mapSharedReadOnly(int fd, std::size_t bytes, off_t offset) {
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, offset);
    if (p == MAP_FAILED) return std::nullopt;
    return MappedMemory(p, bytes);
  }

  MappedMemory() = default;
  MappedMemory(MappedMemory&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedMemory& operator=(MappedMemory&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  MappedMemory(const MappedMemory&) = delete;
  MappedMemory& operator=(const MappedMemory&) = delete;
  ~MappedMemory() { reset(); }

  std::uint8_t* data() const { return static_cast<std::uint8_t*>(data_); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Unmaps now (no-op when empty).
  void reset() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  MappedMemory(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vesk::base
