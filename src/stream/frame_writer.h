#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

namespace vesk::stream {

// The one-byte packet type on the stream command's standard output. Kind 3
// appears only when the host asks for timestamps: 8 bytes, the capture time
// of the packet right after it, in microseconds of the monotonic clock as an
// unsigned 64-bit little-endian number. Kind 4 only when the host asks for
// statistics: what was sent and dropped since the last one (layout in
// statistics_packet.h).
enum class PacketKind : std::uint8_t { video = 1, audio = 2, timestamp = 3, statistics = 4 };

// The write system call, injectable so that tests can script interrupted,
// short and failing writes. Same contract as write(2).
using WriteFunction = std::function<ssize_t(int fd, const void* bytes, std::size_t count)>;

// The only writer of the packet stream: each packet is a 5-byte header (kind,
// then the payload length as 32-bit little-endian) and the payload. Whole
// packets under one lock, so two queues writing at once never interleave;
// broken for good on the first failed write.
class FrameWriter {
 public:
  // fd is 1 in the product; an empty write function means write(2).
  explicit FrameWriter(int fd = 1, WriteFunction write = {});
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // True when header and payload were handed to the descriptor in full; false
  // when the writer was broken already (nothing written) or a write failed now
  // (the writer is broken from then on). A payload too long for the length
  // field writes nothing and returns false. Any thread. With a timestamp, a
  // timestamp packet carrying it goes first, under the same lock, so that
  // nothing comes between the two.
  bool writePacket(std::uint8_t kind, std::span<const std::uint8_t> data,
                   std::optional<std::uint64_t> timestamp = std::nullopt);

  // Ends the packet stream: waits up to `grace` for a packet being written
  // to be finished, then lets no packet start after it. True when no packet
  // is left cut short (none was in progress, or it finished in time); false
  // when the write is still stuck (a reader that stopped reading), which is
  // left to itself. Any thread.
  bool finish(std::chrono::milliseconds grace);

  // Writes exactly count bytes, retrying interrupted writes and continuing
  // partial ones; false on the first other failure. Touches neither the lock
  // nor the broken state.
  bool writeAllRaw(const std::uint8_t* bytes, std::int64_t count);

 private:
  std::mutex lock_;
  int fd_;
  bool broken_ = false;  // guarded by lock_
  WriteFunction write_;
};

}  // namespace vesk::stream
