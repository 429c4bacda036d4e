#include "stream/statistics_packet.h"

#include <algorithm>
#include <limits>

namespace vesk::stream {

namespace {

std::uint32_t saturated(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t grown(std::uint64_t from, std::uint64_t to) { return to > from ? to - from : 0; }

}  // namespace

std::array<std::uint8_t, kStatisticsLength> statisticsPayload(const StatisticsSnapshot& from,
                                                              const StatisticsSnapshot& to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to.at - from.at).count();
  const std::uint32_t fields[kStatisticsLength / 4] = {
      saturated(static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms))),
      saturated(grown(from.output.framesSent, to.output.framesSent)),
      saturated(grown(from.capture.framesSkipped, to.capture.framesSkipped)),
      saturated(grown(from.output.framesDropped, to.output.framesDropped)),
      saturated(grown(from.output.audioBlocksSent, to.output.audioBlocksSent)),
      saturated(grown(from.capture.audioBlocksDropped, to.capture.audioBlocksDropped)),
      saturated(grown(from.capture.audioBlocksDroppedAhead, to.capture.audioBlocksDroppedAhead)),
      saturated(grown(from.capture.audioFramesDropped, to.capture.audioFramesDropped)),
  };
  std::array<std::uint8_t, kStatisticsLength> payload{};
  for (std::size_t i = 0; i < kStatisticsLength; ++i) {
    payload[i] = static_cast<std::uint8_t>((fields[i / 4] >> (8 * (i % 4))) & 0xFF);
  }
  return payload;
}

}  // namespace vesk::stream
