#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "packet_reader/jpeg_size.h"
#include "packet_reader/packet_reader.h"

namespace vesk::packet_reader {

struct ChannelLevels {
  double rms = 0;   // over the finite samples
  double peak = 0;  // largest magnitude of a finite sample
};

// Figures about a packet stream, gathered one packet at a time.
class StreamStats {
 public:
  // Counts the packet; audio payloads are read as interleaved little-endian
  // stereo floats (a trailing partial frame is counted in bytes only).
  void add(const Packet& packet);

  std::uint64_t packets() const { return packets_; }
  std::uint64_t videoFrames() const { return videoFrames_; }
  std::uint64_t audioPackets() const { return audioPackets_; }
  std::uint64_t audioFrames() const { return audioFrames_; }
  double audioSeconds() const;
  std::uint64_t streamBytes() const { return streamBytes_; }  // headers and payloads
  std::uint64_t videoBytes() const { return videoBytes_; }
  std::uint64_t audioBytes() const { return audioBytes_; }
  // Samples that were NaN or infinite, left out of the levels.
  std::uint64_t nonFiniteSamples() const { return nonFinite_; }
  // Outer none: no video frame yet; inner none: its size could not be read.
  const std::optional<std::optional<ImageSize>>& firstFrameSize() const { return firstFrame_; }
  const std::optional<std::optional<ImageSize>>& lastFrameSize() const { return lastFrame_; }
  // channel 0 = left, 1 = right.
  ChannelLevels levels(int channel) const;
  std::uint64_t timestamps() const { return timestamps_; }
  // Statistics packets, and their counts added up (each field wider than
  // in one packet).
  std::uint64_t statisticsPackets() const { return statisticsPackets_; }
  const std::array<std::uint64_t, 8>& statisticsSums() const { return statisticsSums_; }
  // The capture times (microseconds) of the first video frame and the first
  // audio block, from the timestamp packets before them; none without.
  std::optional<std::uint64_t> firstFrameTime() const { return firstFrameTime_; }
  std::optional<std::uint64_t> firstAudioTime() const { return firstAudioTime_; }

  // A few lines for people, each ending in a newline.
  std::string report() const;

 private:
  std::uint64_t packets_ = 0;
  std::uint64_t videoFrames_ = 0;
  std::uint64_t audioPackets_ = 0;
  std::uint64_t audioFrames_ = 0;
  std::uint64_t streamBytes_ = 0;
  std::uint64_t videoBytes_ = 0;
  std::uint64_t audioBytes_ = 0;
  std::uint64_t nonFinite_ = 0;
  std::array<std::uint64_t, 2> finiteCount_{};
  std::array<double, 2> sumSquares_{};
  std::array<double, 2> peak_{};
  std::optional<std::optional<ImageSize>> firstFrame_;
  std::optional<std::optional<ImageSize>> lastFrame_;
  std::uint64_t timestamps_ = 0;
  std::uint64_t statisticsPackets_ = 0;
  std::array<std::uint64_t, 8> statisticsSums_{};
  std::optional<std::uint64_t> pendingTime_;  // the timestamp packet just read
  std::optional<std::uint64_t> firstFrameTime_;
  std::optional<std::uint64_t> firstAudioTime_;
};

}  // namespace vesk::packet_reader
