#pragma once

// The storage side of audio capture: reusable blocks for captured audio, and
// the cutting of a record stream's fragments into whole frames.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::platform::pulse {

// The bytes of one captured block.
struct AudioBlock {
  std::vector<std::byte> bytes;
};

// Hands out blocks that come back when their last holder releases them (on
// any thread) and are reused by later takes; keeps at most `keep` idle blocks.
// Blocks outlive the pool safely. Make it with std::make_shared.
class AudioBlockPool : public std::enable_shared_from_this<AudioBlockPool> {
 public:
  explicit AudioBlockPool(std::size_t keep) : keep_(keep) {}

  // A block of exactly `size` bytes, contents unspecified.
  std::shared_ptr<AudioBlock> take(std::size_t size);

  // Blocks waiting to be reused.
  std::size_t idle() const;

 private:
  struct Recycle {
    std::weak_ptr<AudioBlockPool> pool;
    void operator()(AudioBlock* b) const;
  };
  void give(std::unique_ptr<AudioBlock> b);

  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<AudioBlock>> idle_;
};

// Cuts fragments of a byte stream into whole frames: bytes of a frame split
// across two fragments wait for the rest, so nothing is lost or misaligned.
// A fragment without data stands for silence (zero bytes) of its length.
class FrameAssembler {
 public:
  // frameBytes > 0.
  explicit FrameAssembler(std::size_t frameBytes) : frameBytes_(frameBytes) {}

  // The bytes of whole frames that adding an n-byte fragment makes available.
  std::size_t wholeBytes(std::size_t n) const;

  // Adds the fragment (data null: n bytes of silence) and writes the bytes of
  // whole frames, wholeBytes(n) of them, to `out` (which may be null when that
  // is 0); the rest waits.
  void add(const void* data, std::size_t n, std::byte* out);

  // Bytes waiting for the rest of their frame.
  std::size_t pending() const { return carry_.size(); }
  void reset() { carry_.clear(); }

 private:
  std::size_t frameBytes_;
  std::vector<std::byte> carry_;
};

}  // namespace vesk::platform::pulse
