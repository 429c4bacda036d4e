#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vesk::base {

// An owned, contiguous, length-counted run of bytes (JPEG data, audio
// payloads). Either owns a vector, or views bytes whose storage is kept alive
// by an owner handle (a codec's output buffer, a pooled block), so producers
// can hand over their bytes without a copy.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::vector<std::uint8_t> bytes)
      : vec_(std::make_shared<std::vector<std::uint8_t>>(std::move(bytes))), data_(vec_->data()), size_(vec_->size()) {}
  ByteBuffer(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> vec_;
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vesk::base
