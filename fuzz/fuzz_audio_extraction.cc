// Audio extraction over sample buffers decoded from the input: format flags,
// channels, bits, frame count, the list size the buffer asks for, its buffers
// (each allocated exactly its stated size, so a read past one is an
// AddressSanitizer report), a fill that may fail, and a payload buffer that
// holds an earlier block. Checks that refusals refuse and leave no payload,
// that well-formed buffers convert, that every result is exactly frames × 8
// bytes of the right samples, and that the retained block is always released.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "platform/media_codecs.h"
#include "stream/audio_extraction.h"

namespace {

using vesk::fuzz::check;
namespace platform = vesk::platform;
namespace abl = platform::audio_buffer_list;

constexpr std::uint32_t kMaxBuffers = 16;
constexpr std::size_t kMaxBufferBytes = std::size_t{1} << 17;
// Far more than any list of kMaxBuffers needs; a platform never asks for more.
constexpr std::int64_t kMaxListBytes = 1 << 16;
constexpr std::int32_t kArrayTooSmall = -12737;

// One channel buffer as the platform holds it.
struct Channel {
  std::uint32_t numberChannels = 0;
  std::uint32_t byteSize = 0;
  bool null = false;
  std::unique_ptr<std::uint8_t[]> data;  // exactly byteSize bytes
};

// What a fill hands out: copies of the channel data, valid while retained.
struct RetainedCopies {
  std::vector<std::unique_ptr<std::uint8_t[]>> copies;
  std::shared_ptr<int> live;
  ~RetainedCopies() { --*live; }
};

class FuzzSampleBuffer final : public platform::SampleBuffer {
 public:
  std::optional<platform::FormatDescription> format;
  std::int64_t frames = 0;
  std::int64_t listSizeNeeded = 0;
  std::uint32_t declaredBuffers = 0;  // the count written into the list
  std::int32_t fillStatus = 0;
  bool retainOnFailure = false;
  std::vector<Channel> channels;

  std::shared_ptr<int> liveBlocks = std::make_shared<int>(0);
  mutable int sizeQueries = 0;
  mutable int fillCalls = 0;

  bool isValid() const override { return true; }
  const platform::AttachmentsArray* sampleAttachmentsArray() const override { return nullptr; }
  const platform::PixelBuffer* imageBuffer() const override { return nullptr; }
  const platform::FormatDescription* formatDescription() const override { return format ? &*format : nullptr; }
  std::int64_t numSamples() const override { return frames; }

  std::int64_t audioBufferListSizeNeeded() const override {
    ++sizeQueries;
    return listSizeNeeded;
  }

  std::int32_t fillAudioBufferList(std::byte* list, std::size_t listSize, std::uint32_t flags,
                                   platform::RetainedBlock* retainedBlock) const override {
    ++fillCalls;
    check(sizeQueries >= 1, "the size is asked for before the fill");
    check(listSizeNeeded > 0 && listSize >= static_cast<std::size_t>(listSizeNeeded), "list at least the size needed");
    check(flags == platform::kAudioBufferListAssure16ByteAlignment, "fill asks for aligned buffers");
    check(retainedBlock != nullptr, "fill gets somewhere to put the block");

    auto block = std::make_shared<RetainedCopies>();
    block->live = liveBlocks;
    ++*liveBlocks;
    std::int32_t status = fillStatus;
    if (listSize < abl::kHeaderSize) {
      status = kArrayTooSmall;
    } else {
      abl::setNumberBuffers(list, declaredBuffers);
      // Writes the records that fit, never past listSize: the reader must
      // notice a list too small for the count it holds.
      const std::size_t fit = (listSize - abl::kHeaderSize) / sizeof(platform::AudioBuffer);
      for (std::uint32_t i = 0; i < declaredBuffers && i < channels.size() && i < fit; ++i) {
        const Channel& c = channels[i];
        platform::AudioBuffer b{c.numberChannels, c.byteSize, nullptr};
        if (!c.null) {
          auto copy = std::make_unique<std::uint8_t[]>(c.byteSize);
          if (c.byteSize > 0) std::memcpy(copy.get(), c.data.get(), c.byteSize);
          b.data = copy.get();
          block->copies.push_back(std::move(copy));
        }
        abl::setBuffer(list, i, b);
      }
    }
    if (status == 0 || retainOnFailure) *retainedBlock = block;
    return status;
  }
};

std::uint32_t pickChannels(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 7) != 0) return in.ConsumeIntegralInRange<std::uint32_t>(0, 8);
  return in.ConsumeIntegral<std::uint32_t>();
}

std::int64_t pickFrames(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<std::int64_t>(-2, 8);
    case 1:
      return in.ConsumeIntegralInRange<std::int64_t>(0, 1024);
    case 2:
      return in.ConsumeIntegralInRange<std::int64_t>(1, 4096);
    default:
      return in.ConsumeIntegral<std::int64_t>();
  }
}

// Bytes a channel buffer needs for `frames` frames of `samplesPerFrame`
// samples. Beyond what the fuzzer allocates, a small size: such buffers are
// short whatever their size, and small ones keep the runs fast.
std::size_t wanted(std::int64_t frames, std::uint64_t samplesPerFrame) {
  if (frames <= 0) return 0;
  const auto f = static_cast<unsigned __int128>(frames);
  const unsigned __int128 bytes = f * samplesPerFrame * 4;
  return bytes > kMaxBufferBytes ? 4096 : static_cast<std::size_t>(bytes);
}

std::uint32_t pickByteSize(FuzzedDataProvider& in, std::size_t want) {
  std::size_t size;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
    case 1:
      size = want;
      break;
    case 2:
      size = want - in.ConsumeIntegralInRange<std::size_t>(0, want < 9 ? want : 9);
      break;
    default:
      size = in.ConsumeIntegralInRange<std::size_t>(0, 4096);
  }
  return static_cast<std::uint32_t>(size);
}

Channel makeChannel(FuzzedDataProvider& in, std::size_t want) {
  Channel c;
  c.numberChannels = in.ConsumeIntegralInRange<std::uint32_t>(0, 8);
  c.byteSize = pickByteSize(in, want);
  c.null = in.ConsumeIntegralInRange(0, 7) == 0;
  c.data = std::make_unique<std::uint8_t[]>(c.byteSize);
  const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(c.byteSize);
  for (std::size_t i = 0; i < c.byteSize; ++i) {
    c.data[i] = i < bytes.size() ? bytes[i] : static_cast<std::uint8_t>(i * 31 + 7);
  }
  return c;
}

// Sample `index` of a channel buffer, or none past its end.
std::optional<std::uint32_t> sampleBits(const Channel& c, std::uint64_t index) {
  if (c.null || index >= c.byteSize / 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, c.data.get() + index * 4, 4);
  return v;
}

std::uint32_t outputBits(const std::vector<std::uint8_t>& out, std::size_t index) {
  std::uint32_t v;
  std::memcpy(&v, out.data() + index * 4, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FuzzSampleBuffer buffer;

  const bool hasFormat = in.ConsumeIntegralInRange(0, 15) != 0;
  const bool hasStream = in.ConsumeIntegralInRange(0, 15) != 0;
  platform::AudioStreamBasicDescription asbd;
  asbd.sampleRate = 48000;
  asbd.formatFlags = in.ConsumeIntegral<std::uint32_t>();
  if (in.ConsumeIntegralInRange(0, 7) != 0) asbd.formatFlags |= platform::kAudioFormatFlagIsFloat;
  asbd.channelsPerFrame = pickChannels(in);
  asbd.bitsPerChannel = in.ConsumeIntegralInRange(0, 7) != 0 ? 32 : in.ConsumeIntegral<std::uint32_t>();
  if (hasFormat) {
    buffer.format = platform::FormatDescription{};
    if (hasStream) buffer.format->streamBasicDescription = asbd;
  }
  const bool planar = (asbd.formatFlags & platform::kAudioFormatFlagIsNonInterleaved) != 0;
  const std::uint64_t ch = asbd.channelsPerFrame == 0 ? 1 : asbd.channelsPerFrame;

  buffer.frames = pickFrames(in);
  const std::uint32_t count = in.ConsumeIntegralInRange<std::uint32_t>(0, kMaxBuffers);
  buffer.declaredBuffers = in.ConsumeIntegralInRange(0, 7) != 0 ? count : in.ConsumeIntegralInRange(0u, 64u);
  const auto exactList = static_cast<std::int64_t>(abl::bytesFor(buffer.declaredBuffers));
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
    case 1:
      buffer.listSizeNeeded = exactList;
      break;
    case 2:
      buffer.listSizeNeeded = exactList + in.ConsumeIntegralInRange<std::int64_t>(1, 64);
      break;
    case 3:
      buffer.listSizeNeeded = in.ConsumeIntegralInRange<std::int64_t>(-16, exactList + 16);
      break;
    default:
      buffer.listSizeNeeded = in.ConsumeIntegralInRange<std::int64_t>(-kMaxListBytes, kMaxListBytes);
  }
  buffer.fillStatus = in.ConsumeIntegralInRange(0, 7) != 0 ? 0 : in.ConsumeIntegral<std::int32_t>();
  buffer.retainOnFailure = in.ConsumeBool();
  const std::size_t want = wanted(buffer.frames, planar ? 1 : ch);
  // Only the first two buffers are ever read; the rest stay small, which
  // keeps each run fast, and are still exact allocations.
  for (std::uint32_t i = 0; i < count; ++i) buffer.channels.push_back(makeChannel(in, i < 2 ? want : want % 64));

  // The payload buffer as a stream reuses it: it still holds an earlier
  // block, longer or shorter (its length from the input's, so that the
  // input's own reading stays as it is).
  std::vector<std::uint8_t> payload(size * 37 % 9000, 0xEE);
  const bool converted = vesk::stream::extractInterleavedStereoFloat32(buffer, payload);
  check(converted || payload.empty(), "a refused buffer leaves no payload");
  const std::vector<std::uint8_t>* out = converted ? &payload : nullptr;

  check(*buffer.liveBlocks == 0, "the retained block is released on every path");
  check(buffer.fillCalls <= 1, "one fill at most");

  const std::size_t listed = buffer.declaredBuffers < count ? buffer.declaredBuffers : count;
  const bool badFormat = !hasFormat || !hasStream || buffer.frames <= 0 ||
                         (asbd.formatFlags & platform::kAudioFormatFlagIsFloat) == 0 || asbd.bitsPerChannel != 32;
  if (badFormat || buffer.listSizeNeeded <= 0) check(buffer.fillCalls == 0, "no fill for a buffer refused before");
  const bool fillFails = buffer.fillStatus != 0 || buffer.listSizeNeeded < static_cast<std::int64_t>(abl::kHeaderSize);
  const bool refused = badFormat || buffer.listSizeNeeded <= 0 || fillFails || buffer.declaredBuffers == 0 ||
                       (listed > 0 && buffer.channels[0].null);
  if (refused) {
    check(out == nullptr, "a refused buffer gives nothing");
    return 0;
  }

  // The list holds every record it counts, and the buffers hold every
  // sample the frame count says they do: then there must be a result.
  const bool wholeList = buffer.listSizeNeeded >= exactList && buffer.declaredBuffers <= count;
  const auto frames = static_cast<std::uint64_t>(buffer.frames);
  const Channel none;
  const Channel& first = buffer.channels.empty() ? none : buffer.channels[0];
  const Channel* right = &first;
  if (planar && listed >= 2 && !buffer.channels[1].null) right = &buffer.channels[1];
  bool complete = wholeList && !first.null;
  if (planar) {
    complete = complete && sampleBits(first, frames - 1) && sampleBits(*right, frames - 1);
  } else {
    const unsigned __int128 samples = static_cast<unsigned __int128>(frames) * ch;
    complete = complete && samples <= kMaxBufferBytes / 4 && sampleBits(first, static_cast<std::uint64_t>(samples - 1));
  }
  if (complete) check(out != nullptr, "a well-formed buffer converts");
  if (!out) return 0;

  check(out->size() / 8 == frames && out->size() % 8 == 0, "frames × 8 bytes");
  if (!complete) return 0;
  // Every frame: left and right from the channels the layout names.
  for (std::uint64_t i = 0; i < frames; ++i) {
    std::optional<std::uint32_t> l;
    std::optional<std::uint32_t> r;
    if (planar) {
      l = sampleBits(first, i);
      r = sampleBits(*right, i);
    } else {
      l = sampleBits(first, i * ch);
      r = sampleBits(first, i * ch + (ch >= 2 ? 1 : 0));
    }
    check(outputBits(*out, 2 * i) == *l, "left sample");
    check(outputBits(*out, 2 * i + 1) == *r, "right sample");
  }
  return 0;
}
