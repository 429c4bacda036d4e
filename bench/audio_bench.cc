// Audio extraction of one 10 ms block (480 frames of 48 kHz stereo float, as
// the PulseAudio capture delivers it, interleaved; and planar stereo) into
// the payload buffer the stream keeps from block to block, against the bare
// library calls it wraps: the buffer-list size query, the fill call into a
// list on the stack (which retains the sample's block), one copy of frames x
// 8 bytes (interleaved) or one interleaving loop (planar), then the block
// released. The bare side writes into a new vector (an allocation per
// block, as a caller without a buffer of its own would), or into one
// preallocated buffer reused like the tool's (no allocation on either side),
// the block's size a constant or, as the tool must, read from the list at
// run time. What the tool adds is its checks of the format, the list and the
// buffer sizes. The payloads are checked once before the timing. Timed in
// batches of 256 blocks: one block takes less than a microsecond.

#include <cstring>
#include <memory>
#include <vector>

#include "bench_ratio.h"
#include "platform/media_codecs.h"
#include "stream/audio_extraction.h"

namespace vesk::bench {
namespace {

constexpr std::int64_t kFrames = 480;

// A sample buffer like the PulseAudio backend's: a block held by a shared
// pointer, one interleaved buffer (or two planar ones) in the list.
class AudioSample final : public platform::SampleBuffer {
 public:
  explicit AudioSample(bool planar) : planar_(planar) {
    format_.streamBasicDescription = platform::AudioStreamBasicDescription{
        48000, platform::kAudioFormatFlagIsFloat | (planar ? platform::kAudioFormatFlagIsNonInterleaved : 0U), 2, 32};
    auto block = std::make_shared<std::vector<float>>(kFrames * 2);
    for (std::size_t i = 0; i < block->size(); ++i) (*block)[i] = static_cast<float>(i) * 1e-3F;
    block_ = block;
  }

  bool isValid() const override { return true; }
  const platform::AttachmentsArray* sampleAttachmentsArray() const override { return nullptr; }
  const platform::PixelBuffer* imageBuffer() const override { return nullptr; }
  const platform::FormatDescription* formatDescription() const override { return &format_; }
  std::int64_t numSamples() const override { return kFrames; }
  std::int64_t audioBufferListSizeNeeded() const override {
    return static_cast<std::int64_t>(platform::audio_buffer_list::bytesFor(planar_ ? 2 : 1));
  }
  std::int32_t fillAudioBufferList(std::byte* list, std::size_t, std::uint32_t,
                                   platform::RetainedBlock* retained) const override {
    namespace abl = platform::audio_buffer_list;
    auto* data = const_cast<float*>(block_->data());
    if (planar_) {
      abl::setNumberBuffers(list, 2);
      abl::setBuffer(list, 0, {1, kFrames * 4, data});
      abl::setBuffer(list, 1, {1, kFrames * 4, data + kFrames});
    } else {
      abl::setNumberBuffers(list, 1);
      abl::setBuffer(list, 0, {2, kFrames * 8, data});
    }
    if (retained != nullptr) *retained = block_;
    return 0;
  }

 private:
  bool planar_;
  platform::FormatDescription format_;
  std::shared_ptr<const std::vector<float>> block_;
};

// The payload the sample's block must give: its frames, left then right.
std::vector<std::uint8_t> expectedPayload(const AudioSample& sample, bool planar) {
  namespace abl = platform::audio_buffer_list;
  alignas(16) std::byte list[abl::bytesFor(2)];
  platform::RetainedBlock retained;
  sample.fillAudioBufferList(list, sizeof list, 0, &retained);
  const auto* left = static_cast<const std::uint8_t*>(abl::buffer(list, 0).data);
  const std::uint8_t* right = planar ? static_cast<const std::uint8_t*>(abl::buffer(list, 1).data) : left + 4;
  const std::size_t step = planar ? 4 : 8;
  std::vector<std::uint8_t> out(kFrames * 8);
  for (std::size_t i = 0; i < static_cast<std::size_t>(kFrames); ++i) {
    std::memcpy(&out[i * 8], left + i * step, 4);
    std::memcpy(&out[i * 8 + 4], right + i * step, 4);
  }
  return out;
}

// Where the bare side writes, and how it knows the block's size.
enum class Bare {
  newVector,    // a new vector per block, the size a constant
  reused,       // one preallocated buffer, the size a constant
  reusedSized,  // one preallocated buffer, the size read from the list
};

void extract(benchmark::State& state, bool planar, Bare how) {
  const bool bareReuses = how != Bare::newVector;
  const AudioSample sample(planar);
  bool failed = false;
  std::vector<std::uint8_t> reused(kFrames * 8);
  auto bare = [&] {
    namespace abl = platform::audio_buffer_list;
    const platform::SampleBuffer& buffer = sample;
    alignas(16) std::byte list[abl::bytesFor(2)];
    const auto size = static_cast<std::size_t>(buffer.audioBufferListSizeNeeded());
    platform::RetainedBlock retained;
    failed |= buffer.fillAudioBufferList(list, size, platform::kAudioBufferListAssure16ByteAlignment, &retained) != 0;
    const auto* left = static_cast<const std::uint8_t*>(abl::buffer(list, 0).data);
    const auto* right = planar ? static_cast<const std::uint8_t*>(abl::buffer(list, 1).data) : nullptr;
    if (bareReuses) {
      // A size known only at run time, as any caller's is, makes the copy
      // a library call; a constant lets the compiler inline it.
      const std::size_t bytes = how == Bare::reusedSized ? abl::buffer(list, 0).dataByteSize * (planar ? 2 : 1)
                                                         : static_cast<std::size_t>(kFrames) * 8;
      // Told, as the tool's loop is, that the planes are not the buffer.
      std::uint8_t* __restrict out = reused.data();
      if (planar) {
        for (std::size_t i = 0; i < bytes / 8; ++i) {
          std::memcpy(out + i * 8, left + i * 4, 4);
          std::memcpy(out + i * 8 + 4, right + i * 4, 4);
        }
      } else {
        std::memcpy(out, left, bytes);
      }
      retained.reset();
      benchmark::DoNotOptimize(out);
      return;
    }
    std::vector<std::uint8_t> out;
    if (planar) {
      out.resize(kFrames * 8);
      for (std::size_t i = 0; i < static_cast<std::size_t>(kFrames); ++i) {
        std::memcpy(&out[i * 8], left + i * 4, 4);
        std::memcpy(&out[i * 8 + 4], right + i * 4, 4);
      }
    } else {
      out.assign(left, left + kFrames * 8);
    }
    retained.reset();
    benchmark::DoNotOptimize(out.data());
  };
  // The payload buffer the stream keeps from block to block.
  std::vector<std::uint8_t> payload;
  auto vesk = [&] {
    failed |= !stream::extractInterleavedStereoFloat32(sample, payload) || payload.size() != kFrames * 8;
    benchmark::DoNotOptimize(payload.data());
  };
  // Both sides must make the block's bytes, or nothing is timed.
  const std::vector<std::uint8_t> expected = expectedPayload(sample, planar);
  bare();
  vesk();
  if (failed || payload != expected || (bareReuses && reused != expected)) {
    state.SkipWithError("a payload differs from the block's frames");
    return;
  }
  paired(state, bare, vesk, 256);
  if (failed) state.SkipWithError("extraction failed");
}

BENCHMARK_CAPTURE(extract, interleaved_new, false, Bare::newVector)
    ->Name("audio/interleaved/bare_new_vector")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(extract, interleaved_reused, false, Bare::reused)
    ->Name("audio/interleaved/bare_reused_buffer")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(extract, interleaved_reused_sized, false, Bare::reusedSized)
    ->Name("audio/interleaved/bare_reused_buffer_size_from_list")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(extract, planar_new, true, Bare::newVector)
    ->Name("audio/planar/bare_new_vector")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(extract, planar_reused, true, Bare::reused)
    ->Name("audio/planar/bare_reused_buffer")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(extract, planar_reused_sized, true, Bare::reusedSized)
    ->Name("audio/planar/bare_reused_buffer_size_from_list")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::runPaired(argc, argv); }
