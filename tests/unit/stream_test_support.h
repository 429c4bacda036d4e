#pragma once

// Pipes, temporary error streams and a packet reader for the tests of the
// capture output and the stream command.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::stream::testing {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

inline Pipe makePipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {Fd(fds[0]), Fd(fds[1])};
}

// Bytes waiting in a pipe.
inline int pendingBytes(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Everything written to a temporary file so far, read without moving the
// stream's own position (safe while another thread may still write to it).
inline std::string fileText(std::FILE* f) {
  std::fflush(f);
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(::fileno(f), buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// Reads exactly count bytes; none when the pipe ends first or nothing comes
// within the timeout.
inline std::optional<std::vector<std::uint8_t>> readExactly(
    int fd, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t got = 0;
  while (got < count) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, bytes.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Reads until end of file.
inline std::vector<std::uint8_t> readToEnd(int fd) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

struct Packet {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
};

// Splits a packet stream; none when it does not end on a packet boundary.
inline std::optional<std::vector<Packet>> splitPackets(const std::vector<std::uint8_t>& bytes) {
  std::vector<Packet> packets;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 5) return std::nullopt;
    const std::size_t length = std::size_t{bytes[at + 1]} | std::size_t{bytes[at + 2]} << 8 |
                               std::size_t{bytes[at + 3]} << 16 | std::size_t{bytes[at + 4]} << 24;
    if (bytes.size() - at - 5 < length) return std::nullopt;
    const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(at + 5);
    packets.push_back({bytes[at], std::vector<std::uint8_t>(start, start + static_cast<std::ptrdiff_t>(length))});
    at += 5 + length;
  }
  return packets;
}

// Reads one whole packet; none on a timeout or end of file.
inline std::optional<Packet> readPacket(int fd) {
  auto header = readExactly(fd, 5);
  if (!header) return std::nullopt;
  const std::size_t length = std::size_t{(*header)[1]} | std::size_t{(*header)[2]} << 8 |
                             std::size_t{(*header)[3]} << 16 | std::size_t{(*header)[4]} << 24;
  auto payload = readExactly(fd, length);
  if (!payload) return std::nullopt;
  return Packet{(*header)[0], std::move(*payload)};
}

}  // namespace vesk::stream::testing
