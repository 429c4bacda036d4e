/*
 * Recycles audio buffers through a mutex-guarded idle list and regroups stream fragments into
 * whole frames. A block leaves take() in a shared_ptr whose deleter passes it to give();
 * FrameAssembler has no lock, so callers must serialise its use.
 */
#include "platform/pulse/audio_blocks.h"

#include <cstring>
#include <utility>

namespace vesk::platform::pulse {

std::shared_ptr<AudioBlock> AudioBlockPool::take(std::size_t size) {
  std::unique_ptr<AudioBlock> b;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      b = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!b) b = std::make_unique<AudioBlock>();
  // Keeps its capacity: blocks of a running capture have about the same size.
  b->bytes.resize(size);
  // The deleter refers to the pool weakly, so blocks still out don't keep it alive.
  return std::shared_ptr<AudioBlock>(b.release(), Recycle{weak_from_this()});
}

std::size_t AudioBlockPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void AudioBlockPool::Recycle::operator()(AudioBlock* b) const {
  std::unique_ptr<AudioBlock> owned(b);
  // With the pool gone, `owned` frees the block here.
  if (auto p = pool.lock()) p->give(std::move(owned));
}

void AudioBlockPool::give(std::unique_ptr<AudioBlock> b) {
  std::lock_guard lock(mutex_);
  // At the limit `b` isn't moved from, so the block is freed with the parameter.
  if (idle_.size() < keep_) idle_.push_back(std::move(b));
}

std::size_t FrameAssembler::wholeBytes(std::size_t n) const {
  const std::size_t total = carry_.size() + n;
  // With 8-byte frames, 3 bytes carried and n = 14: total 17, whole 16.
  return total - total % frameBytes_;
}

void FrameAssembler::add(const void* data, std::size_t n, std::byte* out) {
  const auto* src = static_cast<const std::byte*>(data);
  const std::size_t whole = wholeBytes(n);
  if (whole == 0) {
    if (src != nullptr) {
      carry_.insert(carry_.end(), src, src + n);
    } else {
      carry_.resize(carry_.size() + n, std::byte{0});
    }
    return;
  }
  // carry_ holds less than a frame and whole is at least one, so the
  // fragment supplies the rest of `whole`.
  const std::size_t fromFragment = whole - carry_.size();
  if (!carry_.empty()) std::memcpy(out, carry_.data(), carry_.size());
  if (src != nullptr) {
    std::memcpy(out + carry_.size(), src, fromFragment);
    // Must follow the copies to `out`, since it overwrites the old carry; in that example 13 bytes
    // were used and 1 waits.
    carry_.assign(src + fromFragment, src + n);
  } else {
    std::memset(out + carry_.size(), 0, fromFragment);
    carry_.assign(n - fromFragment, std::byte{0});
  }
}

}  // namespace vesk::platform::pulse
