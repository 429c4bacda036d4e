#pragma once

// Checking what the tool produces: Base64, JPEG images, PCM audio; and the
// test tone the audio server plays.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vesk::e2e {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet with "=" padding; nothing for anything else (wrong
// length, stray characters, line breaks, misplaced padding).
std::optional<Bytes> decodeBase64(std::string_view text);

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The frame size written in the JPEG's start-of-frame marker, read by walking
// the marker segments; nothing when the bytes are not a JPEG with one.
std::optional<Size> jpegFrameSize(std::span<const std::uint8_t> jpeg);

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// A decoded image, 3 bytes per pixel.
struct Image {
  Size size;
  Bytes rgb;
  Rgb at(int x, int y) const;
};
std::optional<Image> decodeJpeg(std::span<const std::uint8_t> jpeg);
// Encodes for the harness's own checks of decodeJpeg and jpegFrameSize.
Bytes encodeJpeg(const Image& image, int quality);

// Whether `c` is within `tolerance` of 0xRRGGBB in every channel.
bool near(Rgb c, std::uint32_t rgb, int tolerance);

struct ToneStats {
  double seconds = 0;  // of audio analysed, at 48000 frames per second
  double rmsLeft = 0;
  double rmsRight = 0;
  double risingZeroCrossingsPerSecondLeft = 0;  // a sine's frequency
  double risingZeroCrossingsPerSecondRight = 0;
};
// Interleaved stereo samples at 48 kHz.
ToneStats analyseStereo(std::span<const float> interleaved);
// The amplitude of the `hz` component of the left channel of interleaved
// stereo samples at 48 kHz (Goertzel): a way to tell tones apart in a mix.
double toneAmplitudeLeft(std::span<const float> interleaved, double hz);
// Little-endian float32 bytes to samples (the byte count must be a multiple of 4).
std::vector<float> floatsFromBytes(std::span<const std::uint8_t> bytes);

// A stereo 32-bit float WAV of a sine at 48 kHz.
void writeToneWav(const std::filesystem::path& file, double frequency, double amplitude, double seconds);

}  // namespace vesk::e2e
