// The engine's scale step (the grabbed 2560x1440 area, or a 3840x2160 one,
// into a frame of the configured size, made opaque, as every captured frame
// goes) against the bare libyuv call: ARGBScale with the box filter down to
// 720p, 1080p and (from 4K) 1440p, and ARGBCopy at the source's own size;
// and a 1920x1080 area into 720p.
//
// Before timing, it checks that the step's bytes equal those of the bare call
// with every fourth byte then set to 0xff, for many source and frame sizes,
// with the scale done at once and shared with a helper thread.
//
// scale_3to2 times the 3:2 scale's own loop (scaleThreeToTwo, made opaque,
// through each row loop the CPU runs: 0 plain, 1 SSSE3, 2 AVX2) against
// libyuv's ARGBScale of the same source (which does not set the alpha), and
// checks that the loop's bytes are libyuv's with the alpha set.
//
// scale_split times the step shared with a helper thread (every frame size
// split; "vesk") against the step done by the calling thread alone ("bare"),
// on the same source: the wall time the capture thread spends on a frame,
// from which ScaleHelper::kSplitFrom is chosen. Its cpu_ratio counts the
// calling thread only, helper_share the part of the rows the helper's thread
// scaled. Pin it to two CPUs (taskset -c 12,13) as the tool is.

#include <libyuv.h>

#include <array>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "bench_support.h"
#include "platform/capture_core/pixels.h"

namespace vesk::bench {
namespace {

constexpr int kSrcW = 2560;
constexpr int kSrcH = 1440;

// The reference result: the whole scale, then the alpha byte by byte.
std::vector<std::uint8_t> reference(const platform::PixelView& src, int w, int h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  const bool down = w <= src.width && h <= src.height;
  if (w == src.width && h == src.height) {
    libyuv::ARGBCopy(src.data, static_cast<int>(src.bytesPerRow), out.data(), w * 4, w, h);
  } else {
    libyuv::ARGBScale(src.data, static_cast<int>(src.bytesPerRow), src.width, src.height, out.data(), w * 4, w, h,
                      down ? libyuv::kFilterBox : libyuv::kFilterBilinear);
  }
  for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 0xff;
  return out;
}

// Sizes of sources and frames the tool meets, and random ones.
bool checkIdentical() {
  std::vector<std::array<int, 4>> cases = {{2560, 1440, 1280, 720},
                                           {2560, 1440, 1920, 1080},
                                           {2560, 1440, 2560, 1440},
                                           {1920, 1080, 1280, 720},
                                           {3840, 2160, 2560, 1440},
                                           {2001, 1400, 1028, 720},
                                           {1280, 720, 320, 180},
                                           {600, 400, 600, 400},
                                           {1512, 982, 1108, 720},
                                           {1366, 768, 1280, 720},
                                           {640, 400, 320, 200},
                                           {300, 200, 640, 426},
                                           {7, 5, 3, 2},
                                           {14, 10, 7, 5},
                                           {2002, 1402, 1001, 701},
                                           {2560, 1440, 2, 2},
                                           {3, 3, 2, 2},
                                           {2883, 1617, 1922, 1078},
                                           {2562, 1440, 1708, 960},
                                           {3840, 2160, 2560, 2160}};
  // Every frame of two rows or more is split.
  platform::capture_core::ScaleHelper helper(0);
  std::mt19937 rng(7);
  for (int i = 0; i < 60; ++i) {
    const int sw = 2 + static_cast<int>(rng() % 2600);
    const int sh = 2 + static_cast<int>(rng() % 1500);
    cases.push_back({sw, sh, 2 + static_cast<int>(rng() % 2560), 2 + static_cast<int>(rng() % 1440)});
  }
  for (const auto& [sw, sh, w, h] : cases) {
    const std::vector<std::uint8_t> src = picture(sw, sh);
    // Undefined alpha, as a depth-24 grab leaves it.
    std::vector<std::uint8_t> grabbed = src;
    for (std::size_t j = 3; j < grabbed.size(); j += 4) grabbed[j] = static_cast<std::uint8_t>(j * 31);
    const platform::PixelView view{grabbed.data(), sw, sh, static_cast<std::size_t>(sw) * 4};
    const std::vector<std::uint8_t> expected = reference(view, w, h);
    for (auto* with : {static_cast<platform::capture_core::ScaleHelper*>(nullptr), &helper}) {
      std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0x55);
      if (!platform::capture_core::scaleIntoOpaque(view, out.data(), static_cast<std::size_t>(w) * 4, w, h, true, false,
                                                   with) ||
          out != expected) {
        std::printf("scale check FAILED: %dx%d -> %dx%d%s\n", sw, sh, w, h, with ? ", split" : "");
        return false;
      }
    }
  }
  std::printf(
      "scale check: %zu size pairs, the engine's bytes, at once and split (the helper scaled %lld rows), equal "
      "ARGBScale/ARGBCopy + alpha 0xff\n",
      cases.size(), static_cast<long long>(helper.rowsByHelper()));
  return true;
}

// Arguments: source width and height, frame width and height.
void scale(benchmark::State& state) {
  const int sw = static_cast<int>(state.range(0));
  const int sh = static_cast<int>(state.range(1));
  const int w = static_cast<int>(state.range(2));
  const int h = static_cast<int>(state.range(3));
  const std::vector<std::uint8_t> src = picture(sw, sh);
  const platform::PixelView view{src.data(), sw, sh, static_cast<std::size_t>(sw) * 4};
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  std::vector<std::uint8_t> bareDst(stride * static_cast<std::size_t>(h));
  std::vector<std::uint8_t> veskDst(bareDst.size());
  bool failed = false;
  auto bare = [&] {
    if (w == sw && h == sh) {
      failed |= libyuv::ARGBCopy(src.data(), sw * 4, bareDst.data(), w * 4, w, h) != 0;
    } else {
      failed |= libyuv::ARGBScale(src.data(), sw * 4, sw, sh, bareDst.data(), w * 4, w, h, libyuv::kFilterBox) != 0;
    }
    benchmark::ClobberMemory();
  };
  auto vesk = [&] {
    failed |= !platform::capture_core::scaleIntoOpaque(view, veskDst.data(), stride, w, h, true);
    benchmark::ClobberMemory();
  };
  paired(state, bare, vesk);
  if (failed) state.SkipWithError("scaling failed");
}

// The usual 1440p screen, and a 4K one into the tool's largest frames.
BENCHMARK(scale)
    ->Name("scale")
    ->Args({kSrcW, kSrcH, 1280, 720})
    ->Args({kSrcW, kSrcH, 1920, 1080})
    ->Args({kSrcW, kSrcH, 2560, 1440})
    ->Args({3840, 2160, 2560, 1440})
    ->Args({3840, 2160, 1920, 1080})
    ->Args({3840, 2160, 1280, 720})
    ->Args({1920, 1080, 1280, 720})
    ->Unit(benchmark::kMicrosecond);

// Arguments: source width and height (3:2 into two thirds of each), row loop.
void scaleThreeToTwo(benchmark::State& state) {
  const int sw = static_cast<int>(state.range(0));
  const int sh = static_cast<int>(state.range(1));
  const auto loop = static_cast<platform::capture_core::RowLoop>(state.range(2));
  const int w = sw / 3 * 2;
  const int h = sh / 3 * 2;
  if (!platform::capture_core::cpuRuns(loop)) {
    state.SkipWithError("the CPU does not run this loop");
    return;
  }
  const std::vector<std::uint8_t> src = picture(sw, sh);
  const platform::PixelView view{src.data(), sw, sh, static_cast<std::size_t>(sw) * 4};
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  std::vector<std::uint8_t> bareDst(stride * static_cast<std::size_t>(h));
  std::vector<std::uint8_t> veskDst(bareDst.size());
  bool failed = false;
  auto bare = [&] {
    failed |= libyuv::ARGBScale(src.data(), sw * 4, sw, sh, bareDst.data(), w * 4, w, h, libyuv::kFilterBox) != 0;
    benchmark::ClobberMemory();
  };
  auto vesk = [&] {
    failed |= !platform::capture_core::scaleThreeToTwo(view, veskDst.data(), stride, true, false, loop);
    benchmark::ClobberMemory();
  };
  paired(state, bare, vesk);
  if (failed) state.SkipWithError("scaling failed");
  for (std::size_t i = 3; i < bareDst.size(); i += 4) bareDst[i] = 0xff;
  if (veskDst != bareDst) state.SkipWithError("the loop's bytes differ from ARGBScale's");
}

// A 4K screen into 1440p, 1080p into 720p.
BENCHMARK(scaleThreeToTwo)
    ->Name("scale_3to2")
    ->ArgsProduct({{3840}, {2160}, {0, 1, 2}})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 2})
    ->Unit(benchmark::kMicrosecond);

// Arguments as for scale; the frame sizes are all scales (copies are never
// split).
void scaleSplit(benchmark::State& state) {
  const int sw = static_cast<int>(state.range(0));
  const int sh = static_cast<int>(state.range(1));
  const int w = static_cast<int>(state.range(2));
  const int h = static_cast<int>(state.range(3));
  std::vector<std::uint8_t> src = picture(sw, sh);
  for (std::size_t j = 3; j < src.size(); j += 4) src[j] = static_cast<std::uint8_t>(j * 31);
  const platform::PixelView view{src.data(), sw, sh, static_cast<std::size_t>(sw) * 4};
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  std::vector<std::uint8_t> aloneDst(stride * static_cast<std::size_t>(h));
  std::vector<std::uint8_t> splitDst(aloneDst.size());
  platform::capture_core::ScaleHelper helper(0);
  bool failed = false;
  auto alone = [&] {
    failed |= !platform::capture_core::scaleIntoOpaque(view, aloneDst.data(), stride, w, h, true);
    benchmark::ClobberMemory();
  };
  auto split = [&] {
    failed |= !platform::capture_core::scaleIntoOpaque(view, splitDst.data(), stride, w, h, true, false, &helper);
    benchmark::ClobberMemory();
  };
  paired(state, alone, split);
  if (failed) state.SkipWithError("scaling failed");
  if (aloneDst != splitDst) state.SkipWithError("the split scale's bytes differ");
  state.counters["no_goal"] = 1;
  // The part of the frame rows the helper's thread scaled.
  state.counters["helper_share"] =
      static_cast<double>(helper.rowsByHelper()) / (static_cast<double>(h) * static_cast<double>(state.iterations()));
}

// The whole grabs the X11 capture scales (4K into 1440p, the 1440p screen
// into 1080p) and smaller frames, for the threshold.
BENCHMARK(scaleSplit)
    ->Name("scale_split")
    ->Args({3840, 2160, 2560, 1440})
    ->Args({3840, 2160, 1920, 1080})
    ->Args({kSrcW, kSrcH, 1920, 1080})
    ->Args({kSrcW, kSrcH, 1600, 900})
    ->Args({kSrcW, kSrcH, 1280, 720})
    ->Args({1920, 1080, 1280, 720})
    ->Args({1920, 1080, 960, 540})
    ->Args({1280, 720, 640, 360})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  if (!vesk::bench::checkIdentical()) return 1;
  return vesk::bench::runPaired(argc, argv);
}
