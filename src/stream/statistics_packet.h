#pragma once

// The statistics packet (kind 4, only with VESK_CAPTURE_STATS=1): what a
// stream sent and let go since the one before it (the first: since the
// capture started), so that a host can tell why it got less than it asked
// for. The payload is kStatisticsLength bytes, eight unsigned 32-bit
// little-endian numbers in this order (a count too large for 32 bits is
// written as 2^32 - 1):
//
//   0  periodMs                 milliseconds the counts cover
//   4  framesSent               video packets written
//   8  framesSkipped            frames not captured: the output still held earlier ones (a slow reader or encoder)
//  12  framesDropped            captured frames not sent: the encoder was busy with another, or failed
//  16  audioBlocksSent          audio packets written
//  20  audioBlocksDropped       audio blocks dropped: too much audio already waited for the output
//  24  audioBlocksDroppedAhead  audio blocks dropped: they came faster than audio plays (a backlog)
//  28  audioFramesDropped       sample frames (48 kHz) of both kinds of dropped blocks

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/capture_service.h"

namespace vesk::stream {

inline constexpr std::size_t kStatisticsLength = 32;

// What the capture output sent and dropped, counted from its start.
struct OutputCounts {
  std::uint64_t framesSent = 0;
  std::uint64_t framesDropped = 0;
  std::uint64_t audioBlocksSent = 0;

  bool operator==(const OutputCounts&) const = default;
};

// Everything a statistics packet is made from, at one moment.
struct StatisticsSnapshot {
  std::chrono::steady_clock::time_point at;
  platform::StreamStatistics capture;
  OutputCounts output;
};

// The payload for what happened between two snapshots of one stream (counts
// that went back, which they never do, count as 0).
std::array<std::uint8_t, kStatisticsLength> statisticsPayload(const StatisticsSnapshot& from,
                                                              const StatisticsSnapshot& to);

}  // namespace vesk::stream
