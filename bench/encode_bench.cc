// JPEG encoding of one frame at 720p, 1080p and 1440p through the tool's
// image context, which the capture output calls for every frame:
//   jpeg       against tjCompress2 called directly (one handle, one
//              preallocated buffer, the tool's flags): the frame path against
//              TurboJPEG's own colour conversion
//   jpeg_band  against the band compressor the context uses, called directly
//              into one preallocated buffer: what the context adds to it

#include <turbojpeg.h>

#include <memory>
#include <vector>

#include "bench_ratio.h"
#include "bench_support.h"
#include "platform/jpeg/band_compressor.h"
#include "platform/jpeg/turbojpeg_codecs.h"

namespace vesk::bench {
namespace {

class Pixels final : public platform::PixelBuffer {
 public:
  Pixels(int w, int h) : w_(w), h_(h), bytes_(picture(w, h)) {}
  platform::PixelView pixels() const override { return {bytes_.data(), w_, h_, static_cast<std::size_t>(w_) * 4}; }

 private:
  int w_;
  int h_;
  std::vector<std::uint8_t> bytes_;
};

// The tool's image context at quality 0.72, its file's size in `size`.
class ToolEncode {
 public:
  explicit ToolEncode(const Pixels& px)
      : px_(px),
        context_(codecs_.makeImageContext({.useSoftwareRenderer = false, .cacheIntermediates = false})),
        colorSpace_(codecs_.makeDeviceRGBColorSpace()) {}
  bool operator()() {
    auto jpeg = context_->jpegRepresentation(px_, *colorSpace_, 0.72);
    size = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
    return jpeg.has_value();
  }
  std::size_t size = 0;

 private:
  const Pixels& px_;
  platform::jpeg::TurboJpegCodecs codecs_;
  std::unique_ptr<platform::ImageContext> context_;
  std::shared_ptr<const platform::ColorSpace> colorSpace_;
};

void encode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const Pixels px(w, h);
  const platform::PixelView v = px.pixels();

  tjhandle tj = tjInitCompress();
  const unsigned long bound = tjBufSize(w, h, TJSAMP_420);
  unsigned char* buf = tjAlloc(static_cast<int>(bound));
  unsigned long bareSize = 0;
  bool failed = false;
  auto bare = [&] {
    unsigned char* dst = buf;
    bareSize = bound;
    failed |= tjCompress2(tj, v.data, w, static_cast<int>(v.bytesPerRow), h, TJPF_BGRX, &dst, &bareSize, TJSAMP_420, 72,
                          TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0;
    benchmark::DoNotOptimize(dst);
  };

  ToolEncode tool(px);
  auto vesk = [&] { failed |= !tool(); };

  paired(state, bare, vesk);
  // The two colour conversions round differently; the files stay within a
  // few hundred bytes of each other at these sizes.
  const double sizeRatio = bareSize > 0 ? static_cast<double>(tool.size) / static_cast<double>(bareSize) : 0;
  if (failed || sizeRatio < 0.99 || sizeRatio > 1.01) state.SkipWithError("the encodes failed or differ in size");
  state.counters["jpeg_KB"] = static_cast<double>(bareSize) / 1024.0;
  tjFree(buf);
  tjDestroy(tj);
}

void encodeBands(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const Pixels px(w, h);
  const platform::PixelView v = px.pixels();

  const auto bands = platform::jpeg::BandCompressor::create();
  std::vector<unsigned char> buf(tjBufSize(w, h, TJSAMP_420));
  std::size_t bareSize = 0;
  bool failed = !bands;
  auto bare = [&] {
    bareSize = bands ? bands->compress(v, 72, buf.data(), buf.size()) : 0;
    failed |= bareSize == 0;
    benchmark::DoNotOptimize(buf.data());
  };
  ToolEncode tool(px);
  auto vesk = [&] { failed |= !tool(); };

  paired(state, bare, vesk);
  if (failed || tool.size != bareSize) state.SkipWithError("the encodes failed or differ in size");
  state.counters["jpeg_KB"] = static_cast<double>(bareSize) / 1024.0;
}

BENCHMARK(encode)
    ->Name("jpeg")
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(encodeBands)
    ->Name("jpeg_band")
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::runPaired(argc, argv); }
