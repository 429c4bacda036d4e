// JPEG encoding of one frame at 720p, 1080p and 1440p: tjCompress2 called
// directly (one handle, one preallocated buffer, the same flags) against the
// tool's image context, which the capture output calls for every frame.

#include <turbojpeg.h>

#include <memory>
#include <vector>

#include "bench_ratio.h"
#include "bench_support.h"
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

  platform::jpeg::TurboJpegCodecs codecs;
  const auto context = codecs.makeImageContext({.useSoftwareRenderer = false, .cacheIntermediates = false});
  const auto colorSpace = codecs.makeDeviceRGBColorSpace();
  std::size_t veskSize = 0;
  auto vesk = [&] {
    const auto jpeg = context->jpegRepresentation(px, *colorSpace, 0.72);
    failed |= !jpeg;
    veskSize = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  };

  paired(state, bare, vesk);
  if (failed || veskSize != bareSize) state.SkipWithError("the encodes failed or differ in size");
  state.counters["jpeg_KB"] = static_cast<double>(bareSize) / 1024.0;
  tjFree(buf);
  tjDestroy(tj);
}

BENCHMARK(encode)
    ->Name("jpeg")
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::runPaired(argc, argv); }
