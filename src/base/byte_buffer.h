#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

namespace vesk::base {

// An owned, contiguous, length-counted run of bytes (JPEG data, audio
// payloads). Views bytes whose storage is kept alive by an owner handle (a
// vector it took over, a codec's output buffer, a pooled block), so producers
// can hand over their bytes without a copy.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::vector<std::uint8_t> bytes) {
    auto vec = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    data_ = vec->data();
    size_ = vec->size();
    owner_ = std::move(vec);
  }
  ByteBuffer(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // `size` new bytes in one allocation (count and bytes together), written
  // once by fill(std::uint8_t*) before anyone else sees them; none when the
  // memory cannot be had. For small payloads made often (audio blocks),
  // where a vector plus a shared count would be two allocations.
  template <class Fill>
  static std::optional<ByteBuffer> build(std::size_t size, Fill&& fill) noexcept(noexcept(fill(nullptr))) {
    std::shared_ptr<std::uint8_t[]> block;
    try {
      block = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    fill(block.get());
    const std::uint8_t* data = block.get();
    return ByteBuffer(data, size, std::move(block));
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vesk::base
