#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/expected.h"

namespace vesk::packet_reader {

// The audio packets' format: interleaved stereo 32-bit floats at 48 kHz.
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint16_t kChannels = 2;
inline constexpr std::uint32_t kBytesPerFrame = 8;

// RIFF header, 18-byte "fmt " chunk (format tag 3, IEEE float, cbSize 0),
// "fact" chunk (frame count, which non-PCM formats carry) and the "data"
// chunk header.
inline constexpr std::size_t kWavHeaderSize = 58;
// The most sample bytes the 32-bit RIFF size can account for, in whole frames.
inline constexpr std::uint64_t kMaxWavDataBytes =
    (0xFFFFFFFFull - (kWavHeaderSize - 8)) / kBytesPerFrame * kBytesPerFrame;

// The header of a WAV file that holds dataBytes of sample data (a multiple
// of kBytesPerFrame, at most kMaxWavDataBytes).
std::array<std::uint8_t, kWavHeaderSize> wavHeader(std::uint32_t dataBytes);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Writes a WAV file as the samples arrive: a provisional header first, the
// final sizes once finish() is called. A writer that is destroyed without
// finish() leaves a file whose header claims no samples.
class WavWriter {
 public:
  // Creates (or truncates) the file. Fails with a message naming the path.
  static base::Expected<WavWriter, std::string> create(const std::filesystem::path& path);

  // Appends whole interleaved frames. Fails, appending nothing, when `frames`
  // is not a whole number of frames, when the file would outgrow what the
  // RIFF sizes can describe, or when the write fails. Returns the sample
  // bytes written so far.
  base::Expected<std::uint64_t, std::string> append(std::span<const std::uint8_t> frames);

  // Writes the final header and closes the file; returns its size in bytes.
  // Later calls fail: the file is closed.
  base::Expected<std::uint64_t, std::string> finish();

  std::uint64_t dataBytes() const { return dataBytes_; }

 private:
  WavWriter(UniqueFile file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}

  UniqueFile file_;
  std::filesystem::path path_;
  std::uint64_t dataBytes_ = 0;
};

}  // namespace vesk::packet_reader
