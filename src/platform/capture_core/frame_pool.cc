#include "platform/capture_core/frame_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "base/mapped_memory.h"
#include "base/unique_fd.h"
#include "platform/capture_core/video_sample.h"

namespace vesk::platform::capture_core {

namespace {

constexpr std::size_t kPixelAlignment = 64;
// Room for a shared_ptr control block with the sample buffer inside it.
constexpr std::size_t kSampleStorage = 256;

class PooledPixels final : public PixelBuffer {
 public:
  PixelView pixels() const override { return view; }
  PixelView view;
};

}  // namespace

// A frame's pixels: shared memory with a descriptor where the system offers
// it (so that the X server can write a grab into the frame itself), else
// aligned heap memory. Pages are only touched when written, so a frame never
// used costs nothing; the memory goes with the last mapping and descriptor,
// so nothing is left behind whoever dies.
class FrameMemory {
 public:
  static FrameMemory allocate(std::size_t bytes) {
    FrameMemory m;
    base::UniqueFd fd(::memfd_create("vesk-frame", MFD_CLOEXEC));
    if (fd && ::ftruncate(fd.get(), static_cast<off_t>(bytes)) == 0) {
      if (auto map = base::MappedMemory::mapShared(fd.get(), bytes)) {
        m.shared_ = std::move(*map);
        m.fd_ = std::move(fd);
        return m;
      }
    }
    m.heap_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kPixelAlignment, bytes)));
    return m;
  }

  std::uint8_t* get() const { return shared_ ? shared_.data() : heap_.get(); }
  int fd() const { return fd_.get(); }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  base::MappedMemory shared_;
  base::UniqueFd fd_;
  std::unique_ptr<std::uint8_t, Free> heap_;
};

struct FramePool::Pixels {
  FrameMemory memory;
  PooledPixels buffer;
};

struct FramePool::Slot {
  AttachmentsArray attachments;
  std::int64_t* status = nullptr;  // the status value inside `attachments`
  int pixels = -1;                 // the pixels lent with the slot's image, if any
  LentPixels* lent = nullptr;      // a source's pixels lent as the slot's image instead, if any
  PooledPixels lentImage;          // their view, while lent
  alignas(std::max_align_t) std::byte storage[kSampleStorage];
};

namespace {

// A screen sample buffer over one pool slot. Only the pool makes them.
class PooledSample final : public VideoSampleBuffer {
 public:
  PooledSample(const AttachmentsArray* attachments, const PixelBuffer* image, std::optional<std::int64_t> capturedAt)
      : attachments_(attachments), image_(image), capturedAt_(capturedAt) {}
  const AttachmentsArray* sampleAttachmentsArray() const override { return attachments_; }
  const PixelBuffer* imageBuffer() const override { return image_; }
  std::optional<std::int64_t> presentationTimeMicros() const override { return capturedAt_; }

 private:
  const AttachmentsArray* attachments_;
  const PixelBuffer* image_;
  std::optional<std::int64_t> capturedAt_;
};

}  // namespace

// Places a sample buffer's control block in its slot's storage; freeing that
// storage, the last step of the buffer's release, returns the slot. Holds the
// pool, so the pool outlives every buffer it lent.
template <class T>
class SlotAllocator {
 public:
  using value_type = T;
  SlotAllocator(std::shared_ptr<FramePool> pool, int index) : pool_(std::move(pool)), index_(index) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) : pool_(other.pool_), index_(other.index_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(pool_->storageFor(index_, n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t) { pool_->release(index_, p); }

  template <class U>
  bool operator==(const SlotAllocator<U>& other) const {
    return pool_ == other.pool_ && index_ == other.index_;
  }

 private:
  template <class U>
  friend class SlotAllocator;
  std::shared_ptr<FramePool> pool_;
  int index_;
};

std::shared_ptr<FramePool> FramePool::create(int count, int width, int height) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return nullptr;
  if (count < 1) count = 1;
  std::shared_ptr<FramePool> pool(new FramePool(width, height));
  const std::size_t bytesPerRow = static_cast<std::size_t>(width) * 4;
  std::size_t bytes = bytesPerRow * static_cast<std::size_t>(height);
  bytes = (bytes + kPixelAlignment - 1) / kPixelAlignment * kPixelAlignment;
  for (int i = 0; i < count; ++i) {
    auto pixels = std::make_unique<Pixels>();
    pixels->memory = FrameMemory::allocate(bytes);
    if (pixels->memory.get() == nullptr) return nullptr;
    pixels->buffer.view = PixelView{pixels->memory.get(), width, height, bytesPerRow};
    pool->pixels_.push_back(std::move(pixels));
    pool->freePixels_.push_back(i);
    auto slot = std::make_unique<Slot>();
    AttachmentDictionary info;
    info.emplace(std::string(kFrameInfoStatus), AttachmentValue{std::int64_t{0}});
    slot->attachments.emplace_back(std::move(info));
    slot->status = &std::get<std::int64_t>(slot->attachments.front()->begin()->second);
    pool->slots_.push_back(std::move(slot));
    pool->free_.push_back(i);
  }
  return pool;
}

FramePool::FramePool(int width, int height) : width_(width), height_(height) {}

FramePool::~FramePool() = default;

int FramePool::freeCount() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(free_.size());
}

std::optional<FramePool::Frame> FramePool::acquire() {
  const std::lock_guard lock(mutex_);
  if (free_.empty()) return std::nullopt;
  const int index = free_.back();
  free_.pop_back();
  const int p = freePixels_.back();
  freePixels_.pop_back();
  const Pixels& pixels = *pixels_[static_cast<std::size_t>(p)];
  return Frame{pixels.memory.get(), pixels.buffer.view.bytesPerRow, index, p, pixels.memory.fd()};
}

void FramePool::giveBack(const Frame& frame) {
  const std::lock_guard lock(mutex_);
  free_.push_back(frame.index);
  freePixels_.push_back(frame.pixels);
}

std::shared_ptr<SampleBuffer> FramePool::lend(const Frame& frame, FrameStatus status, bool withImage,
                                              std::optional<std::int64_t> capturedAt) {
  Slot& slot = *slots_[static_cast<std::size_t>(frame.index)];
  *slot.status = static_cast<std::int64_t>(status);
  const PixelBuffer* image = nullptr;
  if (withImage) {
    slot.pixels = frame.pixels;
    image = &pixels_[static_cast<std::size_t>(frame.pixels)]->buffer;
  } else {
    const std::lock_guard lock(mutex_);
    freePixels_.push_back(frame.pixels);
  }
  return std::allocate_shared<PooledSample>(SlotAllocator<PooledSample>(shared_from_this(), frame.index),
                                            &slot.attachments, image, capturedAt);
}

std::shared_ptr<SampleBuffer> FramePool::lend(const Frame& frame, LentPixels& pixels,
                                              std::optional<std::int64_t> capturedAt) {
  Slot& slot = *slots_[static_cast<std::size_t>(frame.index)];
  *slot.status = static_cast<std::int64_t>(FrameStatus::complete);
  slot.lent = &pixels;
  slot.lentImage.view = pixels.pixels();
  {
    const std::lock_guard lock(mutex_);
    freePixels_.push_back(frame.pixels);
  }
  return std::allocate_shared<PooledSample>(SlotAllocator<PooledSample>(shared_from_this(), frame.index),
                                            &slot.attachments, &slot.lentImage, capturedAt);
}

void* FramePool::storageFor(int index, std::size_t bytes, std::size_t align) {
  Slot& slot = *slots_[static_cast<std::size_t>(index)];
  if (bytes <= kSampleStorage && align <= alignof(std::max_align_t)) return slot.storage;
  return ::operator new(bytes);  // a library whose control block does not fit: correct, only slower
}

void FramePool::release(int index, void* storage) {
  Slot& slot = *slots_[static_cast<std::size_t>(index)];
  if (storage != static_cast<void*>(slot.storage)) ::operator delete(storage);
  // Given back before the slot is free: a slot acquired again at once must
  // not find the last one's pixels still lent.
  if (LentPixels* lent = std::exchange(slot.lent, nullptr)) {
    slot.lentImage.view = PixelView{};
    lent->giveBack();
  }
  const std::lock_guard lock(mutex_);
  free_.push_back(index);
  if (slot.pixels >= 0) freePixels_.push_back(std::exchange(slot.pixels, -1));
}

}  // namespace vesk::platform::capture_core
