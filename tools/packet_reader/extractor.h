#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/expected.h"
#include "packet_reader/packet_reader.h"
#include "packet_reader/stream_stats.h"
#include "packet_reader/wav_file.h"

namespace vesk::packet_reader {

inline constexpr const char* kWavFileName = "audio.wav";

// "frame-000001.jpg" for the first frame; wider past a million frames.
std::string frameFileName(std::uint64_t number);

// Writes a stream's packets into a directory: each video frame as its own
// JPEG file (numbered from 1, up to an optional cap) and all audio into one
// WAV file, counting everything as it goes.
class Extractor {
 public:
  // Creates the directory (and its parents) when missing and the WAV file.
  static base::Expected<Extractor, std::string> create(const std::filesystem::path& outDir,
                                                       std::optional<std::uint64_t> maxFrames);

  // Counts the packet and writes it out. Fails on a write error, or on an
  // audio block that is not whole frames (nothing of it is written).
  // Returns the number of packets taken so far.
  base::Expected<std::uint64_t, std::string> add(const Packet& packet);

  // Completes the WAV file; returns its size in bytes.
  base::Expected<std::uint64_t, std::string> finish();

  const StreamStats& stats() const { return stats_; }
  std::uint64_t framesWritten() const { return framesWritten_; }

 private:
  Extractor(std::filesystem::path outDir, std::optional<std::uint64_t> maxFrames, WavWriter wav)
      : outDir_(std::move(outDir)), maxFrames_(maxFrames), wav_(std::move(wav)) {}

  std::filesystem::path outDir_;
  std::optional<std::uint64_t> maxFrames_;
  WavWriter wav_;
  StreamStats stats_;
  std::uint64_t framesWritten_ = 0;
};

}  // namespace vesk::packet_reader
