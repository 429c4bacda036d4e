/*
 * Checks extractInterleavedStereoFloat32, which turns a sample buffer's float audio into
 * interleaved stereo in a payload the caller owns. Most cases start from makeAudioBuffer and then
 * bend one thing, such as a pointer, a size or the format. The payload usually starts out full of
 * stale bytes, so that leftovers show up as a wrong size or a non-empty result. Accepted blocks
 * are compared sample by sample or byte by byte; refused ones must return false. Many tests also
 * require liveBlocks to be back at 0, meaning that the block retained during the fill was
 * released.
 */
#include "stream/audio_extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake/fake_platform.h"

namespace vesk::stream {
namespace {

using fake::FakeSampleBuffer;
using fake::makeAudioBuffer;
using fake::sampleValue;
using platform::kAudioFormatFlagIsFloat;

using Payload = std::vector<std::uint8_t>;

// The index counts floats, not frames: 3 reads bytes 12 to 15, the right sample of frame 1. The
// copy avoids reading a float through a byte pointer.
float floatAt(const Payload& b, std::size_t index) {
  float v;
  std::memcpy(&v, b.data() + index * sizeof v, sizeof v);
  return v;
}

// What a caller holds from earlier blocks: more bytes than any block here,
// none of them a sample of one.
Payload stalePayload() { return Payload(48000 * 8, 0xEE); }

// The payload of one buffer into a payload buffer of its own; none when refused.
std::optional<Payload> extracted(const platform::SampleBuffer& buffer) {
  // Starts empty on each call, so nothing from another block can be in the result.
  Payload payload;
  if (!extractInterleavedStereoFloat32(buffer, payload)) return std::nullopt;
  return payload;
}

// Replaces buffer i's data by a copy of its first `bytes` bytes in storage of
// exactly that size, so that a read past it is a read past an allocation.
void shorten(FakeSampleBuffer& b, std::size_t i, std::size_t bytes) {
  b.audioData[i] = std::vector<std::uint8_t>(b.audioData[i].begin(), b.audioData[i].begin() + bytes);
  // The assignment above replaced the old storage, so the list entry must point at the new one and
  // state its new size.
  b.audioBuffers[i].data = b.audioData[i].data();
  b.audioBuffers[i].dataByteSize = static_cast<std::uint32_t>(bytes);
}

TEST(AudioExtractionTest, ConvertsEveryFloatLayoutToInterleavedStereo) {
  struct Case {
    std::string name;
    // A function, so that each buffer is built inside the loop and its call counters start fresh.
    std::function<std::shared_ptr<FakeSampleBuffer>()> make;
    // The source channels expected on the left and right. Mono sources name channel 0 twice;
    // sources with six channels keep the first two and drop the others without mixing.
    std::uint32_t leftChannel;
    std::uint32_t rightChannel;
  };
  const Case cases[] = {
      {"planar stereo", [] { return makeAudioBuffer(480, 2, true); }, 0, 1},
      {"planar mono", [] { return makeAudioBuffer(480, 1, true); }, 0, 0},
      {"planar, second pointer null",
       [] {
         auto b = makeAudioBuffer(480, 2, true);
         // Only the pointer goes, while the entry's byte size stays as it was. The left channel is
         // then expected on both sides, as for mono.
         b->audioBuffers[1].data = nullptr;
         return b;
       },
       0, 0},
      {"planar, second buffer empty and null",
       [] {
         auto b = makeAudioBuffer(480, 2, true);
         // Here the size is 0 as well, and this must still count as mono, not as a right channel
         // that is too short.
         b->audioBuffers[1] = {1, 0, nullptr};
         return b;
       },
       0, 0},
      {"planar six buffers", [] { return makeAudioBuffer(480, 6, true); }, 0, 1},
      {"interleaved stereo", [] { return makeAudioBuffer(480, 2, false); }, 0, 1},
      {"interleaved one channel", [] { return makeAudioBuffer(480, 1, false); }, 0, 0},
      {"interleaved zero channels", [] { return makeAudioBuffer(480, 0, false); }, 0, 0},
      {"interleaved six channels", [] { return makeAudioBuffer(480, 6, false); }, 0, 1},
      {"one frame", [] { return makeAudioBuffer(1, 2, false); }, 0, 1},
      {"other flag bits ignored", [] { return makeAudioBuffer(480, 2, false, kAudioFormatFlagIsFloat | 0x8 | 0x100); },
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = c.make();
    // At 384000 bytes this is far longer than the 3840 that 480 frames need, so a payload that is
    // appended to or not cut down fails the size check.
    Payload out = stalePayload();
    ASSERT_TRUE(extractInterleavedStereoFloat32(*buffer, out));
    // Eight bytes a frame: two floats of four bytes.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(buffer->frames) * 8);
    for (std::int64_t i = 0; i < buffer->frames; ++i) {
      const auto n = static_cast<std::size_t>(i);
      // Exact equality is right because samples are only moved, not computed. The fatal assertion
      // stops at the first wrong frame instead of reporting hundreds.
      ASSERT_EQ(floatAt(out, 2 * n), sampleValue(i, c.leftChannel)) << "frame " << i;
      ASSERT_EQ(floatAt(out, 2 * n + 1), sampleValue(i, c.rightChannel)) << "frame " << i;
    }
    // The list is to be filled exactly once for a conversion.
    EXPECT_EQ(buffer->fillCalls, 1);
    EXPECT_EQ(buffer->lastFillFlags, platform::kAudioBufferListAssure16ByteAlignment);
    EXPECT_EQ(*buffer->liveBlocks, 0);
    // The result is a copy, not a view of the buffer's memory.
    for (const auto& d : buffer->audioData) {
      EXPECT_FALSE(out.data() >= d.data() && out.data() < d.data() + d.size());
    }
  }
}

TEST(AudioExtractionTest, AReusedPayloadHoldsOnlyTheLatestBlock) {
  // Blocks of one stream in turn into one payload buffer, each shorter than
  // the one before or of another layout: a payload that kept an earlier
  // block's length, or any of its bytes, would send old sound.
  struct Step {
    std::string name;
    std::shared_ptr<FakeSampleBuffer> buffer;
    std::uint32_t leftChannel;
    std::uint32_t rightChannel;
  };
  // The earlier, longer blocks carry samples no later block has.
  auto marked = [](std::int64_t frames, std::uint32_t channels, bool planar) {
    auto b = makeAudioBuffer(frames, channels, planar);
    // Overwrites the samples in place, so the sizes and the list's pointers stay valid.
    for (auto& d : b->audioData) std::fill(d.begin(), d.end(), std::uint8_t{0xA5});
    return b;
  };
  const Step steps[] = {
      {"interleaved stereo, 4800 frames (marked)", marked(4800, 2, false), 0, 1},
      {"interleaved stereo, 480 frames", makeAudioBuffer(480, 2, false), 0, 1},
      {"planar stereo, 960 frames (marked)", marked(960, 2, true), 0, 1},
      {"planar stereo, 479 frames", makeAudioBuffer(479, 2, true), 0, 1},
      {"interleaved six channels, 960 frames (marked)", marked(960, 6, false), 0, 1},
      {"interleaved mono, 100 frames", makeAudioBuffer(100, 1, false), 0, 0},
      {"planar mono, 1 frame", makeAudioBuffer(1, 1, true), 0, 0},
  };
  // Declared outside the loop so that each step inherits what the step before it left.
  Payload payload = stalePayload();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(extractInterleavedStereoFloat32(*s.buffer, payload));
    ASSERT_EQ(payload.size(), static_cast<std::size_t>(s.buffer->frames) * 8);
    // The same buffer converted into an empty payload is the reference; a difference can only come
    // from what the reused payload held before.
    const std::optional<Payload> alone = extracted(*s.buffer);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(payload, *alone);
    // Marked blocks no longer hold sampleValue's numbers, so for them the comparison above is the
    // whole check. The word in the step's name decides this, so renaming a step changes what is
    // checked.
    if (s.name.find("marked") != std::string::npos) continue;
    for (std::int64_t i = 0; i < s.buffer->frames; ++i) {
      const auto n = static_cast<std::size_t>(i);
      ASSERT_EQ(floatAt(payload, 2 * n), sampleValue(i, s.leftChannel)) << "frame " << i;
      ASSERT_EQ(floatAt(payload, 2 * n + 1), sampleValue(i, s.rightChannel)) << "frame " << i;
    }
  }

  // A refused block after a long one leaves nothing to send.
  auto longBlock = marked(4800, 2, false);
  ASSERT_TRUE(extractInterleavedStereoFloat32(*longBlock, payload));
  auto shortLie = makeAudioBuffer(480, 2, false);
  // 480 stereo frames need 3840 bytes, so this is one byte short.
  shorten(*shortLie, 0, 3839);
  EXPECT_FALSE(extractInterleavedStereoFloat32(*shortLie, payload));
  EXPECT_TRUE(payload.empty());
}

TEST(AudioExtractionTest, InterleavedStereoIsTheSourceBytesUnchanged) {
  auto buffer = makeAudioBuffer(480, 2, false);
  // Bit patterns that arithmetic would not keep: a signalling NaN, -0, a
  // denormal.
  const std::uint32_t odd[] = {0x7FA00001u, 0x80000000u, 0x00000001u};
  // Covers both samples of frame 0 and the left one of frame 1.
  std::memcpy(buffer->audioData[0].data(), odd, sizeof odd);
  // Bytes after the frames the buffer counts are not part of the result.
  buffer->audioData[0].resize(buffer->audioData[0].size() + 16, 0xEE);
  // The resize may have moved the storage, so the entry is rebuilt. It now declares 3856 bytes, 16
  // more than the frames account for.
  buffer->audioBuffers[0] = {2, static_cast<std::uint32_t>(buffer->audioData[0].size()), buffer->audioData[0].data()};
  auto out = extracted(*buffer);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3840u);
  // Compares bytes because floats would mislead here: a NaN is unequal to itself, and -0 equals 0.
  EXPECT_EQ(std::memcmp(out->data(), buffer->audioData[0].data(), 3840), 0);
}

TEST(AudioExtractionTest, RefusesWhatItCannotConvert) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<FakeSampleBuffer>()> make;
    bool reachesFill;  // the format is fine; the list is what fails
  };
  const Case cases[] = {
      {"16-bit integer", [] { return makeAudioBuffer(480, 2, false, 0, 16); }, false},
      {"64-bit float", [] { return makeAudioBuffer(480, 2, false, kAudioFormatFlagIsFloat, 64); }, false},
      {"32-bit, float flag clear", [] { return makeAudioBuffer(480, 2, true, 0, 32); }, false},
      {"zero frames", [] { return makeAudioBuffer(0, 2, false); }, false},
      {"negative frames",
       [] {
         auto b = makeAudioBuffer(4, 2, false);
         // Set after building, so the buffer still holds four real frames and only the count is
         // wrong.
         b->frames = -4;
         return b;
       },
       false},
      {"no format description",
       [] {
         auto b = makeAudioBuffer(480, 2, false);
         // Removes the format description altogether; the next case keeps one that has no stream
         // description inside.
         b->format.reset();
         return b;
       },
       false},
      {"no stream description",
       [] {
         auto b = makeAudioBuffer(480, 2, false);
         b->format = platform::FormatDescription{};
         return b;
       },
       false},
      {"needed size zero",
       [] {
         auto b = makeAudioBuffer(480, 2, false);
         // Fails at the size query, so the list itself must not be requested; the same holds for
         // the next case.
         b->sizeNeeded = 0;
         return b;
       },
       false},
      {"needed size too small for the count",
       [] {
         auto b = makeAudioBuffer(480, 2, false);
         b->sizeNeeded = 4;
         return b;
       },
       false},
      {"planar, empty list",
       [] {
         auto b = makeAudioBuffer(480, 2, true);
         b->audioBuffers.clear();
         return b;
       },
       true},
      {"interleaved, empty list",
       [] {
         auto b = makeAudioBuffer(480, 2, false);
         b->audioBuffers.clear();
         return b;
       },
       true},
      {"planar, first pointer null",
       [] {
         auto b = makeAudioBuffer(480, 2, true);
         // Unlike a null second pointer, this has no mono fallback: without the left channel there
         // is nothing to copy.
         b->audioBuffers[0].data = nullptr;
         return b;
       },
       true},
      {"interleaved, pointer null",
       [] {
         auto b = makeAudioBuffer(480, 2, false);
         b->audioBuffers[0].data = nullptr;
         return b;
       },
       true},
      {"failing fill",
       [] {
         auto b = makeAudioBuffer(480, 2, false);
         b->fillStatus = -12731;
         return b;
       },
       true},
      {"failing fill that hands back a block",
       [] {
         auto b = makeAudioBuffer(480, 2, true);
         b->fillStatus = -12731;
         // The fill reports failure and yet retains a block. The liveBlocks check below fails if
         // the error path returns without releasing it.
         b->fillReturnsBlockOnFailure = true;
         return b;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = c.make();
    Payload payload = stalePayload();
    EXPECT_FALSE(extractInterleavedStereoFloat32(*buffer, payload));
    // A refusal must also empty the payload, or a caller that ignores the return value would still
    // hold the old bytes.
    EXPECT_TRUE(payload.empty());
    // Zero calls show that the format, frame count or needed size was rejected before the list was
    // requested.
    EXPECT_EQ(buffer->fillCalls, c.reachesFill ? 1 : 0);
    EXPECT_EQ(*buffer->liveBlocks, 0);
  }
}

TEST(AudioExtractionTest, RefusesBuffersShorterThanTheFrameCount) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<FakeSampleBuffer>()> make;
  };
  const Case cases[] = {
      {"planar, left short",
       [] {
         auto b = makeAudioBuffer(480, 2, true);
         // One whole sample short: 1916 bytes where 480 frames need 1920.
         shorten(*b, 0, 479 * 4);
         return b;
       }},
      {"planar, right short",
       [] {
         auto b = makeAudioBuffer(480, 2, true);
         // 1919 bytes, one short of 1920. A check that rounds up to whole samples would let this
         // through. The left channel is complete, so the right one needs a check of its own.
         shorten(*b, 1, 479 * 4 + 3);
         return b;
       }},
      {"planar mono short",
       [] {
         auto b = makeAudioBuffer(480, 1, true);
         shorten(*b, 0, 4);
         return b;
       }},
      {"interleaved stereo short",
       [] {
         auto b = makeAudioBuffer(480, 2, false);
         shorten(*b, 0, 3839);
         return b;
       }},
      {"interleaved mono short",
       [] {
         auto b = makeAudioBuffer(480, 1, false);
         shorten(*b, 0, 479 * 4);
         return b;
       }},
      {"interleaved six channels, only two per frame",
       [] {
         auto b = makeAudioBuffer(480, 6, false);
         // 3840 bytes would do for two channels, but six channels take 24 bytes a frame, 11520 in
         // all. This catches a check that counts only the channels it copies.
         shorten(*b, 0, 480 * 8);
         return b;
       }},
      {"interleaved, frames × channels past 64 bits",
       [] {
         // 2^31 frames of 2^31 channels: 2^64 bytes, which wraps to 0.
         auto b = makeAudioBuffer(4, 2, false);
         // A needed size that wrapped to 0 would fit in any buffer, so the multiplication itself
         // has to be guarded.
         b->frames = std::int64_t{1} << 31;
         b->format->streamBasicDescription->channelsPerFrame = 1u << 31;
         return b;
       }},
      {"planar, frame count past 64 bits",
       [] {
         auto b = makeAudioBuffer(4, 2, true);
         // Times four bytes this is 2^65 - 4, which wraps to 2^64 - 4, or -4 if read as signed and
         // so below any real size.
         b->frames = INT64_MAX;
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = c.make();
    Payload payload = stalePayload();
    // Unlike the test before, this one leaves open whether the refusal comes before or after the
    // list is filled.
    EXPECT_FALSE(extractInterleavedStereoFloat32(*buffer, payload));
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(*buffer->liveBlocks, 0);
  }
}

// A list block that claims more buffers than it has room for.
class OvercountedList : public FakeSampleBuffer {
 public:
  std::int32_t fillAudioBufferList(std::byte* list, std::size_t listSize, std::uint32_t flags,
                                   platform::RetainedBlock* retainedBlock) const override {
    // The base class does the real fill, and its status and retained block pass through unchanged.
    // Only the count is then overwritten, so the caller sees an ordinary success with a false
    // number in it.
    const std::int32_t status = FakeSampleBuffer::fillAudioBufferList(list, listSize, flags, retainedBlock);
    platform::audio_buffer_list::setNumberBuffers(list, 6);
    return status;
  }
};

TEST(AudioExtractionTest, RefusesAListThatClaimsMoreBuffersThanItsBlockHolds) {
  // Planar mono gives a list with a single entry, so a claimed count of 6 reaches far past it.
  auto source = makeAudioBuffer(480, 1, true);
  OvercountedList buffer;
  buffer.frames = source->frames;
  buffer.format = source->format;
  buffer.audioData = source->audioData;
  // The entry must point into this object's own copy of the samples, not into source's. Its 1920
  // bytes are right for 480 frames, which leaves the count as the only reason to refuse.
  buffer.audioBuffers = {{1, 480 * 4, buffer.audioData[0].data()}};
  EXPECT_FALSE(extracted(buffer).has_value());
  // The fill succeeded and retained a block, so refusing the list must still release it.
  EXPECT_EQ(*buffer.liveBlocks, 0);
}

}  // namespace
}  // namespace vesk::stream
