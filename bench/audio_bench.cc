// Audio extraction of one 10 ms block (480 frames of 48 kHz stereo float, as
// the PulseAudio capture delivers it, interleaved; and planar stereo) against
// the bare library calls it wraps: the buffer-list size query, the fill call
// into a list on the stack (which retains the sample's block), one copy of
// frames x 8 bytes into a new buffer (interleaved) or one interleaving loop
// into a new buffer (planar), then the block released. What the tool adds is
// its checks of the format, the list and the buffer sizes, and a shared
// count for the payload. Timed in batches of 256 blocks: one block takes less
// than a microsecond.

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

void extract(benchmark::State& state) {
  const bool planar = state.range(0) != 0;
  const AudioSample sample(planar);
  bool failed = false;
  auto bare = [&] {
    namespace abl = platform::audio_buffer_list;
    const platform::SampleBuffer& buffer = sample;
    alignas(16) std::byte list[abl::bytesFor(2)];
    const auto size = static_cast<std::size_t>(buffer.audioBufferListSizeNeeded());
    platform::RetainedBlock retained;
    failed |= buffer.fillAudioBufferList(list, size, platform::kAudioBufferListAssure16ByteAlignment, &retained) != 0;
    const auto* left = static_cast<const std::uint8_t*>(abl::buffer(list, 0).data);
    std::vector<std::uint8_t> out;
    if (planar) {
      const auto* right = static_cast<const std::uint8_t*>(abl::buffer(list, 1).data);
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
  auto vesk = [&] {
    const auto payload = stream::extractInterleavedStereoFloat32(sample);
    failed |= !payload || payload->size() != kFrames * 8;
    benchmark::DoNotOptimize(payload);
  };
  paired(state, bare, vesk, 256);
  if (failed) state.SkipWithError("extraction failed");
}

BENCHMARK(extract)->Name("audio/interleaved")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(extract)->Name("audio/planar")->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::runPaired(argc, argv); }
