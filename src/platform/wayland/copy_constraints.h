#pragma once

// What an image-copy-capture session asks of the buffers it copies into,
// kept apart from the protocol objects so that its rules can be tested
// alone. The compositor sends a set of constraints (the buffer's size, the
// shared-memory formats it can write) closed by `done`, and sends a new set
// whenever they change (a window resized, an output's mode changed); the
// set in force is the last one closed. Of the formats, only 32-bit BGRX/BGRA
// (wl_shm XRGB8888, ARGB8888) are read by the capture; XRGB8888 is
// preferred, as its fourth byte needs no blending.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/capture_service.h"

namespace vesk::platform::wayland {

// wl_shm's codes for the two formats read (wayland-client-protocol.h).
inline constexpr std::uint32_t kShmArgb8888 = 0;
inline constexpr std::uint32_t kShmXrgb8888 = 1;

// A buffer that meets a set of constraints.
struct ShmLayout {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::uint32_t format = kShmXrgb8888;
  bool operator==(const ShmLayout&) const = default;
};

class CopyConstraints {
 public:
  // The events of one set; the first after a `done` starts a new set.
  void bufferSize(std::uint32_t width, std::uint32_t height);
  void shmFormat(std::uint32_t format);
  // Closes the set: it is the one in force from now. True when the layout
  // it gives differs from the one before (the buffer must be made anew).
  bool done();

  // Whether a set has been closed yet.
  bool known() const { return generation_ > 0; }
  // How many sets have been closed.
  std::uint64_t generation() const { return generation_; }
  // The buffer the set in force asks for; none before the first set or when
  // it cannot be met (see unusable()).
  const std::optional<ShmLayout>& layout() const { return layout_; }
  // Why the set in force cannot be met (no format read here, no size or one
  // too large for a buffer); none when it can, or before the first set.
  std::optional<Error> unusable() const;

 private:
  void beginSet();

  bool inSet_ = false;  // events of a set not yet closed have come
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint32_t> formats_;
  std::uint64_t generation_ = 0;
  std::optional<ShmLayout> layout_;
  std::optional<Error> unusable_;
};

}  // namespace vesk::platform::wayland
