#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"

namespace vesk::packet_reader {

// The stream command's output: packets back to back, each a 5-byte header
// (kind, then the payload length as 32-bit little-endian) and the payload.
inline constexpr std::size_t kHeaderSize = 5;
// No producer comes near this; a larger length means the reader has lost the
// packet boundaries (or is not reading a packet stream at all).
inline constexpr std::uint32_t kDefaultMaxPayload = 64u << 20;

// Kind 3 (only when the tool is asked for timestamps) carries the capture
// time of the packet after it: 8 bytes, unsigned 64-bit little-endian
// microseconds of the monotonic clock. Kind 4 (only when it is asked for
// statistics) carries 32 bytes: eight unsigned 32-bit little-endian counts
// since the last one (StatisticsCounts).
enum class PacketKind : std::uint8_t { video = 1, audio = 2, timestamp = 3, statistics = 4 };
inline constexpr std::uint32_t kTimestampLength = 8;
inline constexpr std::uint32_t kStatisticsLength = 32;

// A statistics packet's counts, in payload order.
struct StatisticsCounts {
  std::uint32_t periodMs = 0;
  std::uint32_t framesSent = 0;
  std::uint32_t framesSkipped = 0;  // not captured: the output still held earlier frames
  std::uint32_t framesDropped = 0;  // captured, not sent: the encoder was busy or failed
  std::uint32_t audioBlocksSent = 0;
  std::uint32_t audioBlocksDropped = 0;       // too much audio waited for the output
  std::uint32_t audioBlocksDroppedAhead = 0;  // came faster than audio plays
  std::uint32_t audioFramesDropped = 0;

  bool operator==(const StatisticsCounts&) const = default;
};
// The counts of a statistics packet's payload (its first 32 bytes).
StatisticsCounts statisticsOf(const std::vector<std::uint8_t>& payload);

// The time a timestamp packet's payload carries (its first 8 bytes).
std::uint64_t timestampOf(const std::vector<std::uint8_t>& payload);

struct Packet {
  PacketKind kind = PacketKind::video;
  std::vector<std::uint8_t> payload;
  std::uint64_t offset = 0;  // where its header starts in the stream

  bool operator==(const Packet&) const = default;
};

// Why a stream is malformed, with enough detail for a clear message.
struct StreamError {
  enum class Code {
    unknownKind,       // a kind byte other than 1, 2, 3 or 4
    lengthTooLarge,    // a length field above the parser's cap
    timestampLength,   // a timestamp packet whose length is not 8
    statisticsLength,  // a statistics packet whose length is not 32
    tornHeader,        // the input ended inside a header
    tornPayload,       // the input ended inside a payload
  };
  Code code = Code::unknownKind;
  std::uint64_t offset = 0;    // where the offending packet's header starts
  std::uint8_t kindByte = 0;   // the packet's first byte
  std::uint64_t length = 0;    // its length field, once the header is whole
  std::uint64_t received = 0;  // torn: the header or payload bytes that did arrive
  std::uint64_t limit = 0;     // lengthTooLarge: the cap it went over

  bool operator==(const StreamError&) const = default;
};

// One line, without a newline, e.g. "the stream ended inside the payload of
// the packet at byte 1234 (100 of 1000 bytes)".
std::string describe(const StreamError& error);

// An incremental packet parser: feed it the stream in chunks of any size
// (down to single bytes) and it yields the same packets however the stream
// was cut. Never reads past a chunk and never allocates more than the cap for
// one payload.
class PacketParser {
 public:
  explicit PacketParser(std::uint32_t maxPayload = kDefaultMaxPayload);

  // Consumes the chunk and appends every packet it completes to `out`, in
  // stream order. On a malformed header returns the error; packets that were
  // completed before it are in `out` all the same. After an error the parser
  // stays failed: later calls consume nothing and return the same error.
  // On success returns the number of packets appended.
  base::Expected<std::size_t, StreamError> feed(std::span<const std::uint8_t> chunk, std::vector<Packet>& out);

  // The input has ended. Returns the total number of stream bytes when the
  // stream ended on a packet boundary (an empty stream is well formed); the
  // torn packet's error when it ended inside one; or the earlier error.
  base::Expected<std::uint64_t, StreamError> finish() const;

  // Bytes consumed so far, including those of a packet still incomplete.
  std::uint64_t bytesConsumed() const { return consumed_; }

 private:
  std::uint32_t maxPayload_;
  std::uint64_t consumed_ = 0;
  std::uint64_t packetStart_ = 0;
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::size_t headerHave_ = 0;
  bool inPayload_ = false;
  std::uint32_t length_ = 0;
  std::vector<std::uint8_t> payload_;
  std::optional<StreamError> error_;
};

}  // namespace vesk::packet_reader
