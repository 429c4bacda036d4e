#include "platform/wayland/copy_constraints.h"

#include <algorithm>
#include <limits>
#include <string>

namespace vesk::platform::wayland {

namespace {

// A buffer's bytes must fit wl_shm's int32 pool size.
constexpr std::uint64_t kMaxBufferBytes = std::numeric_limits<std::int32_t>::max();

}  // namespace

void CopyConstraints::beginSet() {
  if (inSet_) return;
  inSet_ = true;
  width_ = 0;
  height_ = 0;
  formats_.clear();
}

void CopyConstraints::bufferSize(std::uint32_t width, std::uint32_t height) {
  beginSet();
  width_ = width;
  height_ = height;
}

void CopyConstraints::shmFormat(std::uint32_t format) {
  beginSet();
  formats_.push_back(format);
}

bool CopyConstraints::done() {
  beginSet();
  inSet_ = false;
  ++generation_;
  const auto before = layout_;
  layout_.reset();
  unusable_.reset();
  const bool xrgb = std::find(formats_.begin(), formats_.end(), kShmXrgb8888) != formats_.end();
  const bool argb = std::find(formats_.begin(), formats_.end(), kShmArgb8888) != formats_.end();
  if (!xrgb && !argb) {
    unusable_ = Error{"the Wayland compositor offers no 32-bit shared-memory format for image copies"};
  } else if (width_ == 0 || height_ == 0 || std::uint64_t{width_} * 4 * std::uint64_t{height_} > kMaxBufferBytes) {
    unusable_ = Error{"the Wayland compositor asked for image copies of " + std::to_string(width_) + "x" +
                      std::to_string(height_) + " pixels"};
  } else {
    layout_ = ShmLayout{static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_),
                        static_cast<std::int32_t>(width_ * 4), xrgb ? kShmXrgb8888 : kShmArgb8888};
  }
  return layout_ != before;
}

std::optional<Error> CopyConstraints::unusable() const { return unusable_; }

}  // namespace vesk::platform::wayland
