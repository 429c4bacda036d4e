/*
 * Decodes and measures media held in memory, and writes a sine as a WAV file. Base64 text becomes
 * bytes, which jpegFrameSize can walk by hand or decodeJpeg can hand to TurboJPEG, so the two
 * sizes come by separate routes. Malformed input to these decoders gives an empty optional, while
 * failures in encoding or writing throw. The audio functions share one layout, interleaved left
 * and right floats at 48000 frames per second, and keep no state between calls.
 */
#include "media.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

namespace vesk::e2e {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Destroys the TurboJPEG handle on every return and throw. It can hold null after a failed init,
// so users test `h` first; copying is deleted because two owners would destroy one handle twice.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle x) : h(x) {}
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
};

template <class T>
void put(std::ofstream& f, T v) {
  f.write(reinterpret_cast<const char*>(&v), sizeof v);  // little-endian host
}

}  // namespace

std::optional<Bytes> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the last group; an "=" elsewhere falls
      // through to base64Value, which rejects it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, and each "=" drops one byte from the end: "TQ==" gives 19,
    // 16, 0, 0, so n is 0x4d0000 and only 0x4d is stored.
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::optional<Size> jpegFrameSize(std::span<const std::uint8_t> j) {
  if (j.size() < 4 || j[0] != 0xff || j[1] != 0xd8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= j.size()) {
    if (j[i] != 0xff) return std::nullopt;
    const std::uint8_t marker = j[i + 1];
    if (marker == 0xff) {  // fill byte
      ++i;
      continue;
    }
    // These markers stand alone, with no length field to skip.
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      i += 2;
      continue;
    }
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // end or scan before any frame header
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 puts
    // the next marker at 20.
    const std::size_t len = (static_cast<std::size_t>(j[i + 2]) << 8) | j[i + 3];
    if (len < 2 || i + 2 + len > j.size()) return std::nullopt;
    // c4, c8 and cc lie within the range of frame markers but do not start a frame.
    const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (sof) {
      // Seven bytes cover the length, the precision, the height and the width, in that order; with
      // the bounds check above, this keeps the reads up to i + 8 inside the data.
      if (len < 7) return std::nullopt;
      const int h = (j[i + 5] << 8) | j[i + 6];
      const int w = (j[i + 7] << 8) | j[i + 8];
      return Size{w, h};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

// Rows are packed without gaps: at width 10, pixel (2, 1) starts at byte 36. Nothing is checked
// here, so x and y must lie inside the image.
Rgb Image::at(int x, int y) const {
  const auto o = (static_cast<std::size_t>(y) * static_cast<std::size_t>(size.width) + static_cast<std::size_t>(x)) * 3;
  return Rgb{rgb[o], rgb[o + 1], rgb[o + 2]};
}

std::optional<Image> decodeJpeg(std::span<const std::uint8_t> jpeg) {
  TjHandle tj(tjInitDecompress());
  if (tj.h == nullptr) return std::nullopt;
  int w = 0;
  int h = 0;
  int subsamp = 0;
  int colorspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  const auto len = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(tj.h, data, len, &w, &h, &subsamp, &colorspace) != 0) return std::nullopt;
  Image img;
  img.size = {w, h};
  img.rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  // Pitch 0 means rows of exactly w * 3 bytes, the layout Image::at expects.
  if (tjDecompress2(tj.h, data, len, img.rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) return std::nullopt;
  return img;
}

Bytes encodeJpeg(const Image& image, int quality) {
  TjHandle tj(tjInitCompress());
  unsigned char* out = nullptr;
  unsigned long len = 0;
  // With `out` null TurboJPEG allocates the buffer itself, so it must go back through tjFree, on
  // failure too. 4:2:0 halves the colour resolution both ways, so sharp colour edges do not
  // survive exactly.
  if (tj.h == nullptr || tjCompress2(tj.h, image.rgb.data(), image.size.width, 0, image.size.height, TJPF_RGB, &out,
                                     &len, TJSAMP_420, quality, 0) != 0) {
    tjFree(out);
    throw std::runtime_error("tjCompress2 failed");
  }
  Bytes r(out, out + len);
  tjFree(out);
  return r;
}

bool near(Rgb c, std::uint32_t rgb, int tolerance) {
  const int r = static_cast<int>((rgb >> 16) & 0xff);
  const int g = static_cast<int>((rgb >> 8) & 0xff);
  const int b = static_cast<int>(rgb & 0xff);
  return std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance && std::abs(c.b - b) <= tolerance;
}

double toneAmplitudeLeft(std::span<const float> s, double hz) {
  const std::size_t frames = s.size() / 2;
  if (frames == 0) return 0;
  const double c = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = s[2 * i] + c * s1 - s2;
    s2 = s1;
    s1 = v;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  // A sine of amplitude A over N frames gives a magnitude near A * N / 2, hence the scaling: 0.5
  // over 48000 frames gives 12000, and 0.5 again. Rounding can take the power just below zero,
  // which the clamp keeps from the square root.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
}

ToneStats analyseStereo(std::span<const float> s) {
  ToneStats t;
  const std::size_t frames = s.size() / 2;
  if (frames < 2) return t;
  t.seconds = static_cast<double>(frames) / 48000.0;
  double sumL = 0;
  double sumR = 0;
  std::size_t upL = 0;
  std::size_t upR = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double l = s[2 * i];
    const double r = s[2 * i + 1];
    sumL += l * l;
    sumR += r * r;
    if (i > 0) {
      // Counting only steps from below zero to zero or above gives one per cycle, and none for
      // silence. The first sample has no predecessor, so one second of a 440 Hz sine starting at
      // zero counts 439.
      if (s[2 * (i - 1)] < 0 && l >= 0) ++upL;
      if (s[2 * (i - 1) + 1] < 0 && r >= 0) ++upR;
    }
  }
  t.rmsLeft = std::sqrt(sumL / static_cast<double>(frames));
  t.rmsRight = std::sqrt(sumR / static_cast<double>(frames));
  t.risingZeroCrossingsPerSecondLeft = static_cast<double>(upL) / t.seconds;
  t.risingZeroCrossingsPerSecondRight = static_cast<double>(upR) / t.seconds;
  return t;
}

std::vector<float> floatsFromBytes(std::span<const std::uint8_t> bytes) {
  std::vector<float> f(bytes.size() / 4);
  // Copying avoids reading floats through a byte pointer that may not be aligned for them.
  std::memcpy(f.data(), bytes.data(), f.size() * 4);
  return f;
}

void writeToneWav(const std::filesystem::path& file, double frequency, double amplitude, double seconds) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint16_t kChannels = 2;
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  const std::uint32_t dataBytes = frames * kChannels * 4;
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: "WAVE", then the three chunks with their
  // headers, 50 + dataBytes in all. It must change with any chunk below.
  put<std::uint32_t>(f, 4 + (8 + 18) + (8 + 4) + (8 + dataBytes));
  f.write("WAVE", 4);
  f.write("fmt ", 4);
  put<std::uint32_t>(f, 18);
  put<std::uint16_t>(f, 3);  // IEEE float
  put<std::uint16_t>(f, kChannels);
  put<std::uint32_t>(f, kRate);
  put<std::uint32_t>(f, kRate * kChannels * 4);
  put<std::uint16_t>(f, kChannels * 4);
  put<std::uint16_t>(f, 32);
  // No extension follows; this field is what makes the format chunk 18 bytes instead of 16.
  put<std::uint16_t>(f, 0);
  f.write("fact", 4);
  put<std::uint32_t>(f, 4);
  put<std::uint32_t>(f, frames);
  f.write("data", 4);
  put<std::uint32_t>(f, dataBytes);
  std::vector<float> block;
  block.reserve(kRate * kChannels);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / kRate));
    block.push_back(v);
    block.push_back(v);
    // Writes about a second at a time, and the shorter rest at the last frame. clear() keeps the
    // capacity, so the test holds for later blocks.
    if (block.size() == block.capacity() || i + 1 == frames) {
      f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
      block.clear();
    }
  }
  if (!f) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace vesk::e2e
