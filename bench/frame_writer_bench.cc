// Packets into a pipe that another thread drains: FrameWriter::writePacket
// against a bare write(2) loop (the 5-byte header, then the payload, each
// continued after a partial write), for an audio block (3,840 bytes) and JPEG
// frames of the sizes the tool sends at 720p and 1440p.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "stream/frame_writer.h"

namespace vesk::bench {
namespace {

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void packets(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe2 failed");
    return;
  }
  std::thread drain([fd = fds[0]] {
    std::vector<char> buf(1 << 16);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
  });
  const std::vector<std::uint8_t> payload(size, 0x5a);
  stream::FrameWriter writer(fds[1]);
  bool failed = false;
  auto bare = [&] {
    const auto n = static_cast<std::uint32_t>(size);
    const std::uint8_t header[5] = {1, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    failed |= !writeAll(fds[1], header, sizeof header) || !writeAll(fds[1], payload.data(), size);
  };
  auto vesk = [&] { failed |= !writer.writePacket(1, payload); };
  paired(state, bare, vesk);
  if (failed) state.SkipWithError("a write failed");
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
}

BENCHMARK(packets)->Name("frame_writer")->Arg(3840)->Arg(100 * 1024)->Arg(900 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) { return vesk::bench::runPaired(argc, argv); }
