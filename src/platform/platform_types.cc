/*
 * Takes a rectangle's size whatever the sign of its extents, and reads and writes an audio buffer
 * list held as raw bytes, by memcpy so that the bytes need no alignment.
 */
#include <cmath>
#include <cstring>

#include "platform/capture_service.h"
#include "platform/media_codecs.h"

namespace vesk::platform {

double rectGetWidth(const Rect& r) { return std::fabs(r.width); }
double rectGetHeight(const Rect& r) { return std::fabs(r.height); }

namespace audio_buffer_list {

std::uint32_t numberBuffers(const std::byte* list) {
  std::uint32_t n;
  std::memcpy(&n, list, sizeof n);
  return n;
}

void setNumberBuffers(std::byte* list, std::uint32_t n) { std::memcpy(list, &n, sizeof n); }

AudioBuffer buffer(const std::byte* list, std::uint32_t index) {
  AudioBuffer b;
  // Entry 2 starts at kHeaderSize + 2 * sizeof(AudioBuffer); the caller keeps index below the
  // count.
  std::memcpy(&b, list + kHeaderSize + std::size_t{index} * sizeof(AudioBuffer), sizeof b);
  return b;
}

void setBuffer(std::byte* list, std::uint32_t index, const AudioBuffer& b) {
  std::memcpy(list + kHeaderSize + std::size_t{index} * sizeof(AudioBuffer), &b, sizeof b);
}

}  // namespace audio_buffer_list
}  // namespace vesk::platform
