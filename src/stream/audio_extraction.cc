#include "stream/audio_extraction.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace vesk::stream {

namespace {

namespace abl = platform::audio_buffer_list;

constexpr std::size_t kSampleBytes = sizeof(float);
static_assert(kSampleBytes == 4);

// frames × perFrame bytes, or none when that does not fit in a size_t.
std::optional<std::size_t> bytesForFrames(std::int64_t frames, std::uint64_t perFrame) {
  const auto f = static_cast<std::uint64_t>(frames);
  if (perFrame != 0 && f > std::numeric_limits<std::size_t>::max() / perFrame) return std::nullopt;
  return static_cast<std::size_t>(f * perFrame);
}

constexpr std::size_t kSmallListBytes = abl::bytesFor(2);

// True when the buffer has data and at least `needed` bytes of it: the frame
// count alone must never decide how far we read.
bool holds(const platform::AudioBuffer& b, std::size_t needed) {
  return b.data != nullptr && std::size_t{b.dataByteSize} >= needed;
}

// `frames` left and `frames` right samples into pairs at `out`. The planes
// never overlap the new payload: saying so (and keeping the function out of
// line, where inlining would lose it) lets the compiler vectorise the loop,
// which it cannot prove safe otherwise.
[[gnu::noinline]] void interleave(const std::uint8_t* __restrict left, const std::uint8_t* __restrict right,
                                  std::uint8_t* __restrict out, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    std::memcpy(out + 2 * i * kSampleBytes, left + i * kSampleBytes, kSampleBytes);
    std::memcpy(out + (2 * i + 1) * kSampleBytes, right + i * kSampleBytes, kSampleBytes);
  }
}

// `bytes` of payload to write into, the caller's memory reused; null when
// the memory cannot be had.
std::uint8_t* payloadOf(std::vector<std::uint8_t>& payload, std::size_t bytes) {
  try {
    payload.resize(bytes);
  } catch (const std::exception&) {
    return nullptr;
  }
  return payload.data();
}

bool extract(const platform::SampleBuffer& buffer, std::vector<std::uint8_t>& payload) {
  const platform::FormatDescription* format = buffer.formatDescription();
  if (format == nullptr || !format->streamBasicDescription) return false;
  const platform::AudioStreamBasicDescription& asbd = *format->streamBasicDescription;

  const std::int64_t frames = buffer.numSamples();
  if (frames <= 0 || (asbd.formatFlags & platform::kAudioFormatFlagIsFloat) == 0 || asbd.bitsPerChannel != 32) {
    return false;
  }
  const auto outBytes = bytesForFrames(frames, 2 * kSampleBytes);
  if (!outBytes) return false;

  // The status of the size query says nothing the size does not.
  const std::int64_t needed = buffer.audioBufferListSizeNeeded();
  // A list too small for its own count cannot be read.
  if (needed < static_cast<std::int64_t>(abl::kHeaderSize)) return false;
  if (static_cast<std::uint64_t>(needed) > std::numeric_limits<std::size_t>::max()) return false;
  const auto listSize = static_cast<std::size_t>(needed);
  // Lists of one or two buffers (every stereo layout) live on the stack: a
  // block arrives every 10 ms and the allocation would cost as much as the copy.
  alignas(16) std::byte small[kSmallListBytes]{};
  std::unique_ptr<std::byte[]> large;
  std::byte* list = small;
  if (listSize > sizeof small) {
    large.reset(new (std::nothrow) std::byte[listSize]());
    if (!large) return false;
    list = large.get();
  }

  // Released on every path below, once the copy is done.
  platform::RetainedBlock retained;
  if (buffer.fillAudioBufferList(list, listSize, platform::kAudioBufferListAssure16ByteAlignment, &retained) != 0) {
    return false;
  }

  const std::uint32_t count = abl::numberBuffers(list);
  if (count == 0 || abl::bytesFor(count) > listSize) return false;

  const std::size_t frameCount = *outBytes / (2 * kSampleBytes);
  const platform::AudioBuffer first = abl::buffer(list, 0);

  if ((asbd.formatFlags & platform::kAudioFormatFlagIsNonInterleaved) != 0) {
    const std::size_t channelBytes = *outBytes / 2;
    if (!holds(first, channelBytes)) return false;
    const auto* left = static_cast<const std::uint8_t*>(first.data);
    const std::uint8_t* right = left;
    if (count >= 2) {
      const platform::AudioBuffer second = abl::buffer(list, 1);
      if (second.data != nullptr) {
        if (!holds(second, channelBytes)) return false;
        right = static_cast<const std::uint8_t*>(second.data);
      }
    }
    std::uint8_t* out = payloadOf(payload, *outBytes);
    if (out == nullptr) return false;
    interleave(left, right, out, frameCount);
    return true;
  }

  const std::uint64_t ch = asbd.channelsPerFrame == 0 ? 1 : asbd.channelsPerFrame;
  const auto srcBytes = bytesForFrames(frames, ch * kSampleBytes);
  if (!srcBytes || !holds(first, *srcBytes)) return false;
  const auto* src = static_cast<const std::uint8_t*>(first.data);
  std::uint8_t* out = payloadOf(payload, *outBytes);
  if (out == nullptr) return false;
  if (ch == 2) {
    std::memcpy(out, src, *outBytes);
    return true;
  }
  const std::size_t rightOffset = ch >= 2 ? kSampleBytes : 0;
  const std::size_t stride = static_cast<std::size_t>(ch) * kSampleBytes;
  for (std::size_t i = 0; i < frameCount; ++i) {
    const std::uint8_t* frame = src + i * stride;
    std::memcpy(out + 2 * i * kSampleBytes, frame, kSampleBytes);
    std::memcpy(out + (2 * i + 1) * kSampleBytes, frame + rightOffset, kSampleBytes);
  }
  return true;
}

}  // namespace

bool extractInterleavedStereoFloat32(const platform::SampleBuffer& buffer, std::vector<std::uint8_t>& payload) {
  if (extract(buffer, payload)) return true;
  // Nothing of an earlier block is left for a caller that sends it anyway.
  payload.clear();
  return false;
}

}  // namespace vesk::stream
