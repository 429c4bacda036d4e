/*
 * Cuts a byte stream into packets with a state machine that survives from one chunk to the next:
 * gather the 5 header bytes, check them, then gather the payload. feed appends finished packets to
 * the caller's vector and keeps the first error for good, while finish judges the state left when
 * the input ends. The free functions decode the two fixed-size payloads and turn an error into
 * text.
 */
#include "packet_reader/packet_reader.h"

#include <algorithm>
#include <cstdio>

namespace vesk::packet_reader {

namespace {

bool knownKind(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(PacketKind::video) || kind == static_cast<std::uint8_t>(PacketKind::audio) ||
         kind == static_cast<std::uint8_t>(PacketKind::timestamp) ||
         kind == static_cast<std::uint8_t>(PacketKind::statistics);
}

std::uint32_t lengthField(const std::array<std::uint8_t, kHeaderSize>& header) {
  // Bytes 02 01 00 00 give 2 + 1 * 256 = 258. The casts come before the shifts because a byte
  // promotes to signed int, where a top byte of 0x80 or more would reach the sign bit.
  return static_cast<std::uint32_t>(header[1]) | static_cast<std::uint32_t>(header[2]) << 8 |
         static_cast<std::uint32_t>(header[3]) << 16 | static_cast<std::uint32_t>(header[4]) << 24;
}

}  // namespace

std::string describe(const StreamError& e) {
  const std::string at = "the packet at byte " + std::to_string(e.offset);
  switch (e.code) {
    case StreamError::Code::unknownKind: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", e.kindByte);
      return "unknown packet kind " + std::string(hex) + " at byte " + std::to_string(e.offset) +
             " (expected 1 = video, 2 = audio, 3 = timestamp or 4 = statistics)";
    }
    case StreamError::Code::timestampLength:
      return "the timestamp packet at byte " + std::to_string(e.offset) + " has " + std::to_string(e.length) +
             " payload bytes instead of 8";
    case StreamError::Code::statisticsLength:
      return "the statistics packet at byte " + std::to_string(e.offset) + " has " + std::to_string(e.length) +
             " payload bytes instead of 32";
    case StreamError::Code::lengthTooLarge:
      return at + " claims " + std::to_string(e.length) + " payload bytes, above the limit of " +
             std::to_string(e.limit) + " (the stream is out of step or not a packet stream)";
    case StreamError::Code::tornHeader:
      return "the stream ended inside the header of " + at + " (" + std::to_string(e.received) + " of " +
             std::to_string(kHeaderSize) + " bytes)";
    case StreamError::Code::tornPayload:
      return "the stream ended inside the payload of " + at + " (" + std::to_string(e.received) + " of " +
             std::to_string(e.length) + " bytes)";
  }
  // Reached just for a code outside the enumerators, since each case above returns.
  return "malformed stream at byte " + std::to_string(e.offset);
}

StatisticsCounts statisticsOf(const std::vector<std::uint8_t>& payload) {
  std::uint32_t field[8] = {};
  // Byte i belongs to count i / 4 at bit 8 * (i % 4): byte 5 fills bits 8 to 15 of the second
  // count. Bytes missing from a short payload read as zero and bytes past 32 are ignored.
  for (std::size_t i = 0; i < 32 && i < payload.size(); ++i) field[i / 4] |= std::uint32_t{payload[i]} << (8 * (i % 4));
  return {field[0], field[1], field[2], field[3], field[4], field[5], field[6], field[7]};
}

std::uint64_t timestampOf(const std::vector<std::uint8_t>& payload) {
  std::uint64_t v = 0;
  // Lowest byte first, so 2A 00 00 00 00 00 00 00 is 42. A short payload leaves the upper bytes
  // zero.
  for (std::size_t i = 0; i < kTimestampLength && i < payload.size(); ++i) v |= std::uint64_t{payload[i]} << (8 * i);
  return v;
}

PacketParser::PacketParser(std::uint32_t maxPayload) : maxPayload_(maxPayload) {}

base::Expected<std::size_t, StreamError> PacketParser::feed(std::span<const std::uint8_t> chunk,
                                                            std::vector<Packet>& out) {
  if (error_) return base::unexpected(*error_);
  std::size_t appended = 0;
  std::size_t pos = 0;
  // Also runs once with nothing left, so that a zero-length payload completes
  // as soon as its header does.
  while (true) {
    if (!inPayload_) {
      if (pos == chunk.size()) break;
      // Taken before the header is counted, so errors and finished packets both carry the offset
      // of the first header byte, even when the header spans several chunks.
      if (headerHave_ == 0) packetStart_ = consumed_;
      // With 2 header bytes held and 10 in the chunk, this takes 3 and leaves 7 for the payload.
      const std::size_t take = std::min(kHeaderSize - headerHave_, chunk.size() - pos);
      std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(pos), take, header_.begin() + headerHave_);
      // The kind is checked as soon as it arrives: a stream out of step is
      // reported at the byte that shows it.
      if (headerHave_ == 0 && !knownKind(header_[0])) {
        // Returns before the counters move, so the refused chunk bytes from this header on are not
        // in consumed_.
        error_ = StreamError{StreamError::Code::unknownKind, packetStart_, header_[0], 0, 0};
        return base::unexpected(*error_);
      }
      headerHave_ += take;
      pos += take;
      consumed_ += take;
      // The chunk ran out inside the header; the bytes stay in header_ for the next call.
      if (headerHave_ < kHeaderSize) break;
      length_ = lengthField(header_);
      // Must come before the reserve below, or a bogus length field would decide how much memory
      // is asked for.
      if (length_ > maxPayload_) {
        error_ = StreamError{StreamError::Code::lengthTooLarge, packetStart_, header_[0], length_, 0, maxPayload_};
        return base::unexpected(*error_);
      }
      if (header_[0] == static_cast<std::uint8_t>(PacketKind::timestamp) && length_ != kTimestampLength) {
        error_ = StreamError{StreamError::Code::timestampLength, packetStart_, header_[0], length_, 0, 0};
        return base::unexpected(*error_);
      }
      if (header_[0] == static_cast<std::uint8_t>(PacketKind::statistics) && length_ != kStatisticsLength) {
        error_ = StreamError{StreamError::Code::statisticsLength, packetStart_, header_[0], length_, 0, 0};
        return base::unexpected(*error_);
      }
      inPayload_ = true;
      payload_.clear();
      payload_.reserve(length_);
    }
    // Zero for an empty payload, which then counts as complete at once.
    const std::size_t take = std::min<std::size_t>(length_ - payload_.size(), chunk.size() - pos);
    payload_.insert(payload_.end(), chunk.begin() + static_cast<std::ptrdiff_t>(pos),
                    chunk.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
    consumed_ += take;
    if (payload_.size() < length_) break;
    out.push_back(Packet{static_cast<PacketKind>(header_[0]), std::move(payload_), packetStart_});
    // A moved-from vector has unspecified contents, so it is set back to empty.
    payload_ = {};
    ++appended;
    inPayload_ = false;
    headerHave_ = 0;
  }
  return appended;
}

base::Expected<std::uint64_t, StreamError> PacketParser::finish() const {
  if (error_) return base::unexpected(*error_);
  // Tested before headerHave_, which stays at 5 throughout the payload and would otherwise make a
  // torn payload look like a torn header.
  if (inPayload_) {
    return base::unexpected(
        StreamError{StreamError::Code::tornPayload, packetStart_, header_[0], length_, payload_.size()});
  }
  if (headerHave_ > 0) {
    return base::unexpected(StreamError{StreamError::Code::tornHeader, packetStart_, header_[0], 0, headerHave_});
  }
  return consumed_;
}

}  // namespace vesk::packet_reader
