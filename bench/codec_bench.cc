// The codec floor: ways to turn a grabbed 2560x1440 (or 3840x2160) area into
// a JPEG frame, timed in turn in the same loop and compared for quality.
//
//   today     the engine's scale step (scaleIntoOpaque) into a BGRX frame,
//             then tjCompress2 with the tool's flags (fast DCT, 4:2:0, q 72)
//   accurate  the same with TurboJPEG's accurate DCT (what the fast one saves)
//   yuv       the scale in bands of rows that stay in the cache, each band
//             converted by libyuv (ARGBToJ420, full-range JPEG YCbCr) into
//             planes of the whole frame, then tjCompressFromYUVPlanes (the
//             encoder skips its own colour conversion and downsampling)
//   bands     today's scale into a BGRX frame, then the tool's
//             BandCompressor: the frame converted by libyuv 16 rows at a time
//             into small planes fed to libjpeg's raw-data interface (no
//             whole-frame planes)
//
// Quality: each JPEG decoded back to BGRX; PSNR over the three colour
// channels and SSIM of the luma (8x8 windows, stride 4) against the scaled
// frame before encoding, and the PSNR of each against today's decoded output.
// A change qualifies when it loses less than 0.1 dB PSNR against today and
// saves at least 5 % of the time per frame (scale + encode). The encode
// alone (the step after the scale, for the ways that have one) is timed too.
//
//   codec_bench [--rounds N]

#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_support.h"
#include "platform/capture_core/pixels.h"
#include "platform/jpeg/band_compressor.h"

namespace vesk::bench {
namespace {

constexpr int kQuality = 72;
constexpr int kBandRows = 16;

struct Jpeg {
  std::vector<unsigned char> bytes;
};

class Encoder {
 public:
  Encoder(int w, int h)
      : w_(w),
        h_(h),
        tj_(tjInitCompress()),
        bound_(tjBufSize(w, h, TJSAMP_420)),
        buf_(tjAlloc(static_cast<int>(bound_))),
        frame_(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4),
        band_(static_cast<std::size_t>(w) * kBandRows * 4),
        y_(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)),
        u_(static_cast<std::size_t>((w + 1) / 2) * static_cast<std::size_t>((h + 1) / 2)),
        v_(u_.size()),
        bands_(platform::jpeg::BandCompressor::create()) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() {
    tjFree(buf_);
    tjDestroy(tj_);
  }

  const std::vector<std::uint8_t>& frame() const { return frame_; }
  unsigned long size() const { return size_; }
  std::vector<unsigned char> jpeg() const { return {buf_, buf_ + size_}; }
  bool failed() const { return failed_; }
  // The last encode after the scale, or 0 for a way without that step.
  double encodeMs() const { return encodeMs_; }

  void today(const platform::PixelView& src, int flags) {
    platform::capture_core::scaleIntoOpaque(src, frame_.data(), static_cast<std::size_t>(w_) * 4, w_, h_, true);
    const auto t0 = std::chrono::steady_clock::now();
    unsigned char* dst = buf_;
    size_ = bound_;
    failed_ |= tjCompress2(tj_, frame_.data(), w_, w_ * 4, h_, TJPF_BGRX, &dst, &size_, TJSAMP_420, kQuality,
                           flags | TJFLAG_NOREALLOC) != 0;
    encodeMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

  void bands(const platform::PixelView& src) {
    platform::capture_core::scaleIntoOpaque(src, frame_.data(), static_cast<std::size_t>(w_) * 4, w_, h_, true);
    const auto t0 = std::chrono::steady_clock::now();
    const platform::PixelView frame{frame_.data(), w_, h_, static_cast<std::size_t>(w_) * 4};
    size_ = bands_ ? bands_->compress(frame, kQuality, buf_, bound_) : 0;
    failed_ |= size_ == 0;
    encodeMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

  // The planes are made band by band: the scaled band is converted while it
  // is still in the cache (the same pass over the source as the scale).
  void yuv(const platform::PixelView& src) {
    encodeMs_ = 0;
    const int halfW = (w_ + 1) / 2;
    for (int y0 = 0; y0 < h_; y0 += kBandRows) {
      const int rows = std::min(kBandRows, h_ - y0);
      std::uint8_t* band = band_.data();
      if (w_ == src.width && h_ == src.height) {
        band = const_cast<std::uint8_t*>(src.data) + static_cast<std::size_t>(y0) * src.bytesPerRow;
      } else if (src.width == 2 * w_ && src.height == 2 * h_) {
        // An exact halving: the engine's own 2:1 step on the band's rows.
        const platform::PixelView rowsOf{src.data + static_cast<std::size_t>(2 * y0) * src.bytesPerRow, src.width,
                                         2 * rows, src.bytesPerRow};
        platform::capture_core::scaleIntoOpaque(rowsOf, band_.data(), static_cast<std::size_t>(w_) * 4, w_, rows,
                                                false);
      } else {
        libyuv::ARGBScaleClip(src.data, static_cast<int>(src.bytesPerRow), src.width, src.height,
                              band_.data() - static_cast<std::ptrdiff_t>(y0) * w_ * 4, w_ * 4, w_, h_, 0, y0, w_, rows,
                              libyuv::kFilterBox);
      }
      const int stride = w_ == src.width ? static_cast<int>(src.bytesPerRow) : w_ * 4;
      libyuv::ARGBToJ420(band, stride, y_.data() + static_cast<std::size_t>(y0) * w_, w_,
                         u_.data() + static_cast<std::size_t>(y0 / 2) * halfW, halfW,
                         v_.data() + static_cast<std::size_t>(y0 / 2) * halfW, halfW, w_, rows);
    }
    const unsigned char* planes[3] = {y_.data(), u_.data(), v_.data()};
    const int strides[3] = {w_, halfW, halfW};
    unsigned char* dst = buf_;
    size_ = bound_;
    failed_ |= tjCompressFromYUVPlanes(tj_, planes, w_, strides, h_, TJSAMP_420, &dst, &size_, kQuality,
                                       TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0;
  }

 private:
  int w_, h_;
  tjhandle tj_;
  unsigned long bound_;
  unsigned char* buf_;
  unsigned long size_ = 0;
  bool failed_ = false;
  double encodeMs_ = 0;
  std::vector<std::uint8_t> frame_, band_, y_, u_, v_;
  std::unique_ptr<platform::jpeg::BandCompressor> bands_;
};

std::vector<std::uint8_t> decode(const std::vector<unsigned char>& jpeg, int w, int h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  tjhandle d = tjInitDecompress();
  if (tjDecompress2(d, jpeg.data(), jpeg.size(), out.data(), w, w * 4, h, TJPF_BGRX, 0) != 0) out.clear();
  tjDestroy(d);
  return out;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double se = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    se += d * d;
    ++n;
  }
  const double mse = se / static_cast<double>(n);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<double> luma(const std::vector<std::uint8_t>& bgrx) {
  std::vector<double> l(bgrx.size() / 4);
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = 0.114 * bgrx[4 * i] + 0.587 * bgrx[4 * i + 1] + 0.299 * bgrx[4 * i + 2];
  }
  return l;
}

double ssim(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int w, int h) {
  const auto la = luma(a), lb = luma(b);
  const double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
  double sum = 0;
  long count = 0;
  for (int y = 0; y + 8 <= h; y += 4) {
    for (int x = 0; x + 8 <= w; x += 4) {
      double ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
      for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
          const std::size_t k = static_cast<std::size_t>(y + j) * w + x + i;
          ma += la[k];
          mb += lb[k];
        }
      }
      ma /= 64;
      mb /= 64;
      for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
          const std::size_t k = static_cast<std::size_t>(y + j) * w + x + i;
          va += (la[k] - ma) * (la[k] - ma);
          vb += (lb[k] - mb) * (lb[k] - mb);
          cov += (la[k] - ma) * (lb[k] - mb);
        }
      }
      va /= 63;
      vb /= 63;
      cov /= 63;
      sum += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++count;
    }
  }
  return count > 0 ? sum / static_cast<double>(count) : 0;
}

struct Way {
  std::string name;
  std::function<void(Encoder&, const platform::PixelView&)> run;
};

// Two frames of the benchmark's content: the picture and the same scrolled
// by half its width, as the animator shows it.
struct Source {
  int w, h;
  std::vector<std::uint8_t> pic, scrolled;
  Source(int width, int height) : w(width), h(height), pic(picture(width, height)), scrolled(pic.size()) {
    for (int y = 0; y < h; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * w * 4;
      const std::size_t half = static_cast<std::size_t>(w / 2) * 4;
      std::memcpy(&scrolled[row], &pic[row + half], static_cast<std::size_t>(w) * 4 - half);
      std::memcpy(&scrolled[row + static_cast<std::size_t>(w) * 4 - half], &pic[row], half);
    }
  }
};

int run(int rounds) {
  const Source screen(2560, 1440), screen4k(3840, 2160);
  const std::vector<Way> ways{
      {"today (fast DCT, BGRX)", [](Encoder& e, const platform::PixelView& s) { e.today(s, TJFLAG_FASTDCT); }},
      {"accurate DCT, BGRX", [](Encoder& e, const platform::PixelView& s) { e.today(s, TJFLAG_ACCURATEDCT); }},
      {"libyuv J420 planes in the scale's pass, fast DCT", [](Encoder& e, const platform::PixelView& s) { e.yuv(s); }},
      {"J420 bands of 16 rows into libjpeg raw data, fast DCT",
       [](Encoder& e, const platform::PixelView& s) { e.bands(s); }},
  };

  std::printf("codec_bench: %d rounds, quality %d, 4:2:0\n\n", rounds, kQuality);
  std::printf(
      "| source | frame | way | ms/frame (median) | x today | encode ms | encode x today | KB | PSNR dB | dPSNR vs "
      "today | SSIM | PSNR vs today's output | qualifies |\n"
      "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  bool failed = false;
  struct Case {
    const Source* source;
    int w, h;
  };
  for (const Case& c : {Case{&screen, 640, 360}, Case{&screen, 1280, 720}, Case{&screen, 1920, 1080},
                        Case{&screen, 2560, 1440}, Case{&screen4k, 2560, 1440}}) {
    const int w = c.w, h = c.h;
    const Source& source = *c.source;
    const std::vector<const std::vector<std::uint8_t>*> sources{&source.pic, &source.scrolled};
    std::vector<std::unique_ptr<Encoder>> enc;
    for (std::size_t i = 0; i < ways.size(); ++i) enc.push_back(std::make_unique<Encoder>(w, h));
    std::vector<std::vector<double>> ms(ways.size()), encodeMs(ways.size());
    for (int r = 0; r < rounds; ++r) {
      const auto& src = *sources[static_cast<std::size_t>(r) % sources.size()];
      const platform::PixelView view{src.data(), source.w, source.h, static_cast<std::size_t>(source.w) * 4};
      // A different way goes first each round.
      for (std::size_t k = 0; k < ways.size(); ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(r)) % ways.size();
        const auto t0 = std::chrono::steady_clock::now();
        ways[i].run(*enc[i], view);
        ms[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        encodeMs[i].push_back(enc[i]->encodeMs());
      }
    }
    // Quality on the first frame (the picture itself).
    const platform::PixelView view{source.pic.data(), source.w, source.h, static_cast<std::size_t>(source.w) * 4};
    std::vector<std::vector<std::uint8_t>> decoded;
    std::vector<double> psnrs;
    for (std::size_t i = 0; i < ways.size(); ++i) {
      ways[i].run(*enc[i], view);
      decoded.push_back(decode(enc[i]->jpeg(), w, h));
      failed |= enc[i]->failed() || decoded.back().empty();
    }
    if (failed) break;
    const auto& reference = enc[0]->frame();  // the scaled frame before encoding
    const double todayMs = medianOf(ms[0]);
    const double todayEncodeMs = medianOf(encodeMs[0]);
    for (std::size_t i = 0; i < ways.size(); ++i) {
      psnrs.push_back(psnr(reference, decoded[i]));
      const double t = medianOf(ms[i]);
      const double e = medianOf(encodeMs[i]);
      const double d = psnrs[i] - psnrs[0];
      const bool qualifies = i > 0 && -d < 0.1 && t <= 0.95 * todayMs;
      char encodeCells[64] = "- | -";
      if (e > 0) std::snprintf(encodeCells, sizeof encodeCells, "%.2f | %.3f", e, e / todayEncodeMs);
      std::printf("| %dx%d | %dx%d | %s | %.2f | %.3f | %s | %.0f | %.2f | %+.3f | %.4f | %s | %s |\n", source.w,
                  source.h, w, h, ways[i].name.c_str(), t, t / todayMs, encodeCells,
                  static_cast<double>(enc[i]->size()) / 1024.0, psnrs[i], d, ssim(reference, decoded[i], w, h),
                  i == 0 ? "-" : (std::to_string(psnr(decoded[0], decoded[i])).substr(0, 5)).c_str(),
                  i == 0 ? "-" : (qualifies ? "yes" : "no"));
      std::fflush(stdout);
    }
  }
  if (failed) {
    std::fprintf(stderr, "codec_bench: an encode or decode failed\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  int rounds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strncmp(argv[i], "--benchmark", 11) != 0) {
      std::fprintf(stderr, "usage: codec_bench [--rounds N]\n");
      return 2;
    }
  }
  return vesk::bench::run(rounds);
}
