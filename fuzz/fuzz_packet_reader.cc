// The incremental packet parser over arbitrary bytes cut at arbitrary chunk
// boundaries (empty chunks included): never a crash, and the same packets,
// errors, byte counts and end-of-stream verdict as one feed of the whole
// stream and as a plain reading of the format written here.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "packet_reader/packet_reader.h"

namespace {

using vesk::fuzz::check;
using vesk::packet_reader::kHeaderSize;
using vesk::packet_reader::Packet;
using vesk::packet_reader::PacketKind;
using vesk::packet_reader::PacketParser;
using vesk::packet_reader::StreamError;

struct Reading {
  std::vector<Packet> packets;
  std::optional<StreamError> error;  // a malformed header, or a torn end
};

// The format read straight from the whole stream: header, kind check, cap,
// the fixed lengths of timestamps and statistics, payload; the stream must end on a packet
// boundary.
Reading referenceRead(std::span<const std::uint8_t> s, std::uint32_t cap) {
  Reading r;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::uint8_t kind = s[at];
    if (kind != 1 && kind != 2 && kind != 3 && kind != 4) {
      r.error = StreamError{StreamError::Code::unknownKind, at, kind, 0, 0, 0};
      return r;
    }
    if (s.size() - at < kHeaderSize) {
      r.error = StreamError{StreamError::Code::tornHeader, at, kind, 0, s.size() - at, 0};
      return r;
    }
    const std::uint32_t length = std::uint32_t{s[at + 1]} | std::uint32_t{s[at + 2]} << 8 |
                                 std::uint32_t{s[at + 3]} << 16 | std::uint32_t{s[at + 4]} << 24;
    if (length > cap) {
      r.error = StreamError{StreamError::Code::lengthTooLarge, at, kind, length, 0, cap};
      return r;
    }
    if (kind == 3 && length != 8) {  // a timestamp is 8 bytes, no other length
      r.error = StreamError{StreamError::Code::timestampLength, at, kind, length, 0, 0};
      return r;
    }
    if (kind == 4 && length != 32) {  // statistics are 32 bytes, no other length
      r.error = StreamError{StreamError::Code::statisticsLength, at, kind, length, 0, 0};
      return r;
    }
    const std::size_t body = at + kHeaderSize;
    if (s.size() - body < length) {
      r.error = StreamError{StreamError::Code::tornPayload, at, kind, length, s.size() - body, 0};
      return r;
    }
    r.packets.push_back(Packet{static_cast<PacketKind>(kind),
                               std::vector<std::uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(body),
                                                         s.begin() + static_cast<std::ptrdiff_t>(body + length)),
                               at});
    at = body + length;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Small caps make lengthTooLarge reachable and keep runs fast; the default
  // cap, the tool's own, costs an allocation of up to 64 MiB per long header.
  const std::uint32_t cap = in.ConsumeIntegralInRange(0, 3) != 0 ? in.ConsumeIntegralInRange<std::uint32_t>(0, 300)
                                                                 : vesk::packet_reader::kDefaultMaxPayload;
  const std::vector<std::uint8_t> stream =
      in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, in.remaining_bytes()));

  // One feed of the whole stream.
  PacketParser whole(cap);
  std::vector<Packet> wholePackets;
  const auto wholeFed = whole.feed(stream, wholePackets);

  // The same stream in chunks whose sizes come from the rest of the input,
  // each chunk in storage of exactly its own size.
  PacketParser chunked(cap);
  std::vector<Packet> chunkedPackets;
  std::optional<StreamError> firstError;
  std::size_t at = 0;
  std::size_t appended = 0;
  while (at < stream.size()) {
    std::size_t n = in.remaining_bytes() > 0 ? in.ConsumeIntegralInRange<std::size_t>(0, 64) : stream.size() - at;
    if (n > stream.size() - at) n = stream.size() - at;
    const std::vector<std::uint8_t> chunk(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                          stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    const std::uint64_t before = chunked.bytesConsumed();
    const std::size_t packetsBefore = chunkedPackets.size();
    const auto fed = chunked.feed(chunk, chunkedPackets);
    if (fed) {
      check(!firstError, "a failed parser stays failed");
      check(*fed == chunkedPackets.size() - packetsBefore, "feed counts what it appends");
      check(chunked.bytesConsumed() == before + n, "a good chunk is consumed whole");
      appended += *fed;
    } else {
      if (firstError) {
        check(fed.error() == *firstError, "the same error again");
        check(chunked.bytesConsumed() == before, "nothing consumed after an error");
        check(chunkedPackets.size() == packetsBefore, "nothing appended after an error");
      }
      firstError = fed.error();
    }
    at += n;
  }
  if (!firstError) check(appended == chunkedPackets.size(), "every packet counted");

  check(chunkedPackets == wholePackets, "packets independent of chunking");
  check(chunked.bytesConsumed() == whole.bytesConsumed(), "bytes consumed independent of chunking");
  check(wholeFed.has_value() == !firstError, "success independent of chunking");
  if (!wholeFed) check(wholeFed.error() == *firstError, "error independent of chunking");
  const auto wholeEnd = whole.finish();
  const auto chunkedEnd = chunked.finish();
  check(wholeEnd.has_value() == chunkedEnd.has_value(), "end verdict independent of chunking");
  if (wholeEnd) {
    check(*wholeEnd == *chunkedEnd && *wholeEnd == stream.size(), "a whole stream counts every byte");
  } else {
    check(wholeEnd.error() == chunkedEnd.error(), "end error independent of chunking");
  }

  const Reading ref = referenceRead(stream, cap);
  check(wholePackets == ref.packets, "packets as the format says");
  check(wholeEnd.has_value() == !ref.error, "well formed as the format says");
  if (ref.error) {
    check(wholeEnd.error() == *ref.error, "error as the format says");
    const std::string message = vesk::packet_reader::describe(*ref.error);
    check(!message.empty() && message.find('\n') == std::string::npos, "an error reads as one line");
    check(message.find(std::to_string(ref.error->offset)) != std::string::npos, "the message names the offset");
  }
  return 0;
}
