#pragma once

// Small checks the Wayland end-to-end tests share.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"
#include "media.h"
#include "sway_desktop.h"

namespace vesk::e2e::wayland {

inline constexpr Millis kFrameTimeout(5000);

// Whether the compositor `env` reaches captures windows as themselves: it
// offers image-copy-capture with toplevel sources and the toplevel list.
bool offersImageCopyCapture(const Env& env);

// For the tests of what only the image-copy-capture path does.
#define VESK_SKIP_WITHOUT_IMAGE_COPY(env)                                                                \
  if (!::vesk::e2e::wayland::offersImageCopyCapture(env))                                                \
  GTEST_SKIP() << "the compositor offers no ext-image-copy-capture with toplevel sources (sway 1.11 or " \
                  "later does)"

// The 32-bit FNV-1a hash, as the tool documents for display identifiers.
inline std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (const char c : s) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

// The id `list` gives a window of sway's tree: where windows are captured as
// themselves, the FNV-1a hash of its toplevel identifier, else sway's
// container id.
inline std::uint64_t listedId(const TreeWindow& w, bool imageCopies) {
  return imageCopies ? fnv1a(w.toplevelIdentifier) : w.id;
}

inline std::string describe(Rgb c) {
  char b[32];
  std::snprintf(b, sizeof b, "%02x%02x%02x", c.r, c.g, c.b);
  return b;
}

// The frame decoded; fails the test when it is no JPEG of `size`.
inline Image decodedFrame(const Packet& p, Size size) {
  EXPECT_EQ(p.kind, kVideoPacket);
  const auto sof = jpegFrameSize(p.payload);
  EXPECT_TRUE(sof && *sof == size) << "frame is " << (sof ? sof->width : 0) << "x" << (sof ? sof->height : 0);
  auto img = decodeJpeg(p.payload);
  if (!img) {
    ADD_FAILURE() << "frame does not decode";
    return Image{size, Bytes(static_cast<std::size_t>(size.width) * size.height * 3)};
  }
  return *img;
}

}  // namespace vesk::e2e::wayland
