#include "stream/frame_writer.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

namespace vesk::stream {

FrameWriter::FrameWriter(int fd, WriteFunction write) : fd_(fd), write_(std::move(write)) {
  if (!write_) {
    write_ = [](int d, const void* bytes, std::size_t count) { return ::write(d, bytes, count); };
  }
}

bool FrameWriter::finish(std::chrono::milliseconds grace) {
  // Polled rather than a timed lock: this runs once, at the end, and the
  // thread sanitizer of this toolchain cannot follow a timed mutex.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::unique_lock lock(lock_, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (lock.try_lock()) break;
  }
  broken_ = true;
  return true;
}

bool FrameWriter::writePacket(std::uint8_t kind, std::span<const std::uint8_t> data,
                              std::optional<std::uint64_t> timestamp) {
  std::lock_guard lock(lock_);
  if (broken_) return false;

  // The length field cannot describe this payload. Nothing has reached the
  // stream, so it is still well formed: refuse this one packet but leave the
  // writer open, since the fault lies with the caller and not with the output.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return false;

  // Both headers in one buffer: [timestamp packet] then the packet's own.
  std::uint8_t header[18];
  std::size_t at = 0;
  const auto putLittleEndian = [&header, &at](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) header[at++] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
  };
  if (timestamp) {
    header[at++] = static_cast<std::uint8_t>(PacketKind::timestamp);
    putLittleEndian(8, 4);
    putLittleEndian(*timestamp, 8);
  }
  header[at++] = kind;
  putLittleEndian(data.size(), 4);
  if (!writeAllRaw(header, static_cast<std::int64_t>(at))) {
    broken_ = true;
    return false;
  }
  if (!writeAllRaw(data.data(), static_cast<std::int64_t>(data.size()))) {
    broken_ = true;
    return false;
  }
  return true;
}

bool FrameWriter::writeAllRaw(const std::uint8_t* bytes, std::int64_t count) {
  if (count < 0) return false;
  const auto total = static_cast<std::size_t>(count);
  std::size_t written = 0;
  while (written < total) {
    const std::size_t remaining = total - written;
    // A result of 0 does not set errno; clear it so that an EINTR left over
    // from an earlier call cannot turn a failure into an endless retry.
    errno = 0;
    const ssize_t r = write_(fd_, bytes + written, remaining);
    if (r > 0) {
      // More than asked for cannot come from write(2); trusting it would run
      // the cursor past the end of the payload.
      if (static_cast<std::size_t>(r) > remaining) return false;
      written += static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace vesk::stream
