#include "stream/frame_writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// A scripted descriptor: each call takes its answer from the script (a
// positive number caps how many bytes are accepted; a non-positive one is
// returned with the given errno); once the script is used up every call
// accepts up to `chunk` bytes. Accepted bytes go to `stream`.
struct ScriptedOutput {
  struct Step {
    ssize_t result;  // > 0: accept at most this many bytes
    int error = 0;
  };
  std::deque<Step> script;
  std::size_t chunk = SIZE_MAX;
  Bytes stream;
  std::vector<std::size_t> requested;  // the count of every call
  int calls = 0;

  WriteFunction function() {
    return [this](int, const void* bytes, std::size_t count) -> ssize_t {
      ++calls;
      requested.push_back(count);
      // A writer that loops forever on one answer would hang the test.
      if (calls > 10000) {
        errno = EBADF;
        return -1;
      }
      std::size_t accept = std::min(count, chunk);
      if (!script.empty()) {
        const Step step = script.front();
        script.pop_front();
        if (step.result <= 0) {
          if (step.error != 0) errno = step.error;
          return step.result;
        }
        accept = std::min(count, static_cast<std::size_t>(step.result));
      }
      const auto* p = static_cast<const std::uint8_t*>(bytes);
      stream.insert(stream.end(), p, p + accept);
      return static_cast<ssize_t>(accept);
    };
  }
};

TEST(FrameWriterTest, HeaderIsKindThenLittleEndianLength) {
  struct Case {
    std::uint8_t kind;
    std::size_t size;
    Bytes header;
  };
  const Case cases[] = {
      {1, 1000, {0x01, 0xE8, 0x03, 0x00, 0x00}},
      {1, 123456, {0x01, 0x40, 0xE2, 0x01, 0x00}},
      {2, 3840, {0x02, 0x00, 0x0F, 0x00, 0x00}},
      {0xAB, 0x01020304 & 0xFFFFF, {0xAB, 0x04, 0x03, 0x02, 0x00}},  // any kind passes through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ScriptedOutput out;
    FrameWriter writer(1, out.function());
    const Bytes payload = pattern(c.size, 3);
    EXPECT_TRUE(writer.writePacket(c.kind, payload));
    EXPECT_EQ(out.stream, concat(c.header, payload));
    EXPECT_EQ(out.calls, 2);
  }
}

TEST(FrameWriterTest, ATimestampGoesFirstInTheSameHeaderWrite) {
  ScriptedOutput out;
  FrameWriter writer(1, out.function());
  const Bytes payload = pattern(1000, 3);
  EXPECT_TRUE(writer.writePacket(1, payload, 0x0102030405060708u));
  const Bytes headers = {0x03, 0x08, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05,
                         0x04, 0x03, 0x02, 0x01, 0x01, 0xE8, 0x03, 0x00, 0x00};
  EXPECT_EQ(out.stream, concat(headers, payload));
  EXPECT_EQ(out.requested, (std::vector<std::size_t>{18, 1000}));
}

TEST(FrameWriterTest, EmptyPayloadIsTheHeaderAloneInOneCall) {
  ScriptedOutput out;
  FrameWriter writer(1, out.function());
  EXPECT_TRUE(writer.writePacket(1, {}));
  EXPECT_EQ(out.stream, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(out.calls, 1);
}

TEST(FrameWriterTest, ShortWritesAreContinuedToTheSameBytes) {
  const Bytes first = pattern(1000, 1);
  const Bytes second = pattern(37, 9);
  ScriptedOutput whole;
  {
    FrameWriter writer(1, whole.function());
    ASSERT_TRUE(writer.writePacket(1, first));
    ASSERT_TRUE(writer.writePacket(2, second));
  }
  for (std::size_t chunk : {1, 2, 3, 4, 7, 999}) {
    SCOPED_TRACE(chunk);
    ScriptedOutput out;
    out.chunk = chunk;
    FrameWriter writer(1, out.function());
    EXPECT_TRUE(writer.writePacket(1, first));
    EXPECT_TRUE(writer.writePacket(2, second));
    EXPECT_EQ(out.stream, whole.stream);
    EXPECT_GT(out.calls, 4);
  }
}

TEST(FrameWriterTest, InterruptedWritesAreRepeated) {
  const Bytes payload = pattern(300, 5);
  ScriptedOutput out;
  // Interrupted before anything, inside the header, and inside the payload
  // (also as a result of 0 that reports EINTR).
  out.script = {{-1, EINTR}, {-1, EINTR}, {2}, {-1, EINTR}, {3}, {100}, {-1, EINTR}, {0, EINTR}, {-1, EINTR}};
  FrameWriter writer(1, out.function());
  EXPECT_TRUE(writer.writePacket(1, payload));
  EXPECT_EQ(out.stream, concat({0x01, 0x2C, 0x01, 0x00, 0x00}, payload));
  EXPECT_TRUE(out.script.empty());
}

TEST(FrameWriterTest, FailedWriteBreaksTheWriterForGood) {
  struct Case {
    std::string name;
    ScriptedOutput::Step failure;
    int staleErrno;  // errno before the failing call
  };
  const Case cases[] = {
      {"broken pipe", {-1, EPIPE}, 0},
      {"would block", {-1, EAGAIN}, 0},
      {"bad descriptor", {-1, EBADF}, 0},
      {"zero with an error", {0, ENOSPC}, 0},
      // write(2) leaves errno alone when it returns 0: an EINTR left over from
      // before must not make the writer retry forever.
      {"zero with a stale EINTR", {0, 0}, EINTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOutput out;
    out.script = {c.failure};
    FrameWriter writer(1, out.function());
    errno = c.staleErrno;
    EXPECT_FALSE(writer.writePacket(1, pattern(10, 1)));
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.stream.empty());
    // Broken: no call at all for any later packet, empty or not.
    EXPECT_FALSE(writer.writePacket(1, pattern(10, 1)));
    EXPECT_FALSE(writer.writePacket(2, {}));
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.stream.empty());
  }
}

// write(2) never reports more bytes than it was asked for; a write function
// that does (count + 1) is broken, and trusting it would run the cursor past
// the payload and report a packet as written that was not. The packet fails
// and the writer is broken for good, wherever in the packet it happens.
TEST(FrameWriterTest, AWriteReportingMoreThanAskedFailsThePacketAndBreaksTheWriter) {
  struct Case {
    const char* name;
    std::vector<std::size_t> honest;  // bytes accepted by the calls before the lying one
  };
  const Case cases[] = {
      {"first header call", {}},        {"inside the header", {2}},      {"first payload call", {5}},
      {"inside the payload", {5, 100}}, {"last payload byte", {5, 299}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::size_t call = 0;
    Bytes accepted;
    FrameWriter writer(1, [&](int, const void* bytes, std::size_t count) -> ssize_t {
      ++calls;
      if (call < c.honest.size()) {
        const std::size_t n = std::min(count, c.honest[call++]);
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        accepted.insert(accepted.end(), p, p + n);
        return static_cast<ssize_t>(n);
      }
      ++call;
      return static_cast<ssize_t>(count + 1);
    });
    EXPECT_FALSE(writer.writePacket(1, pattern(300, 4)));
    EXPECT_EQ(calls, static_cast<int>(c.honest.size()) + 1);
    // Broken: nothing more is asked of the descriptor.
    EXPECT_FALSE(writer.writePacket(2, pattern(10, 1)));
    EXPECT_FALSE(writer.writePacket(1, {}));
    EXPECT_EQ(calls, static_cast<int>(c.honest.size()) + 1);
  }
}

// The end of the stream lets a packet in the middle of its write finish, so
// that a reader still reading gets it whole, and lets nothing start after
// it; a write that stays stuck (a reader that stopped reading) holds it up
// only for the grace.
TEST(FrameWriterTest, FinishWaitsForThePacketInProgressThenWritesNothingMore) {
  struct Case {
    std::string name;
    std::chrono::milliseconds stuckFor;  // how long the payload's write blocks
    bool whole;                          // the packet finished within the grace
  };
  const Case cases[] = {{"the write ends within the grace", std::chrono::milliseconds(100), true},
                        {"the write stays stuck", std::chrono::milliseconds(1500), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    Bytes stream;
    std::atomic<int> calls{0};
    std::atomic<bool> inPayload{false};
    FrameWriter writer(1, [&](int, const void* bytes, std::size_t count) -> ssize_t {
      if (calls.fetch_add(1) == 1) {  // the payload, after the header
        inPayload = true;
        std::this_thread::sleep_for(c.stuckFor);
      }
      const std::lock_guard lock(m);
      const auto* p = static_cast<const std::uint8_t*>(bytes);
      stream.insert(stream.end(), p, p + count);
      return static_cast<ssize_t>(count);
    });
    const Bytes payload = pattern(100, 3);
    std::thread writing([&] { EXPECT_TRUE(writer.writePacket(1, payload)); });
    while (!inPayload) std::this_thread::yield();

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(writer.finish(std::chrono::milliseconds(500)), c.whole);
    const auto waited = std::chrono::steady_clock::now() - t0;
    if (c.whole) {
      // Finished means the packet is on the stream in full.
      const std::lock_guard lock(m);
      EXPECT_EQ(stream.size(), 5 + payload.size());
    } else {
      EXPECT_GE(waited, std::chrono::milliseconds(500));
      EXPECT_LT(waited, std::chrono::milliseconds(1400)) << "finish waited for the stuck write";
    }
    writing.join();
    if (c.whole) {
      // Nothing starts after the end.
      EXPECT_FALSE(writer.writePacket(2, pattern(10, 1)));
      const std::lock_guard lock(m);
      EXPECT_EQ(stream.size(), 5 + payload.size());
    }
  }
  // With no packet in progress the end is at once, and final.
  ScriptedOutput out;
  FrameWriter idle(1, out.function());
  EXPECT_TRUE(idle.finish(std::chrono::milliseconds(500)));
  EXPECT_FALSE(idle.writePacket(1, pattern(10, 1)));
  EXPECT_EQ(out.calls, 0);
}

TEST(FrameWriterTest, FailureAfterPartOfAPacketKeepsWhatWasWritten) {
  struct Case {
    std::string name;
    std::deque<ScriptedOutput::Step> script;
    std::size_t bytesKept;
  };
  const Case cases[] = {
      {"inside the header", {{3}, {-1, EPIPE}}, 3},
      {"reader gone after the header", {{5}, {-1, EPIPE}}, 5},
      {"inside the payload", {{5}, {20}, {-1, EPIPE}}, 25},
  };
  const Bytes payload = pattern(100, 2);
  const Bytes packet = concat({0x02, 0x64, 0x00, 0x00, 0x00}, payload);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOutput out;
    out.script = c.script;
    FrameWriter writer(1, out.function());
    EXPECT_FALSE(writer.writePacket(2, payload));
    EXPECT_EQ(out.stream, Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(c.bytesKept)));
    const int calls = out.calls;
    EXPECT_FALSE(writer.writePacket(1, payload));
    EXPECT_EQ(out.calls, calls);
    EXPECT_EQ(out.stream.size(), c.bytesKept);
  }
}

TEST(FrameWriterTest, WriteAllRawZeroCountMakesNoCallAndNegativeCountFails) {
  ScriptedOutput out;
  FrameWriter writer(1, out.function());
  const std::uint8_t byte = 0;
  EXPECT_TRUE(writer.writeAllRaw(&byte, 0));
  EXPECT_FALSE(writer.writeAllRaw(&byte, -1));
  EXPECT_EQ(out.calls, 0);
  // writeAllRaw does not break the writer.
  out.script = {{-1, EPIPE}};
  EXPECT_FALSE(writer.writeAllRaw(&byte, 1));
  EXPECT_TRUE(writer.writePacket(1, {}));
}

// A reserved, never touched 4 GiB range: a payload that large can be handed to
// the writer honestly without having the memory.
class HugeRange {
 public:
  static constexpr std::size_t kSize = std::size_t{1} << 32;
  HugeRange() {
    void* p = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(p);
  }
  ~HugeRange() {
    if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), kSize);
  }
  HugeRange(const HugeRange&) = delete;
  HugeRange& operator=(const HugeRange&) = delete;
  const std::uint8_t* data() const { return data_; }

 private:
  const std::uint8_t* data_ = nullptr;
};

TEST(FrameWriterTest, PayloadTooLongForTheLengthFieldWritesNothing) {
  HugeRange range;
  ASSERT_NE(range.data(), nullptr);
  int calls = 0;
  Bytes header;
  // Never reads the payload bytes (they are not readable); keeps the header.
  FrameWriter writer(1, [&](int, const void* bytes, std::size_t count) -> ssize_t {
    if (++calls == 1)
      header.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + count);
    return static_cast<ssize_t>(count);
  });
  EXPECT_FALSE(writer.writePacket(1, {range.data(), HugeRange::kSize}));
  EXPECT_EQ(calls, 0);
  // The stream is still whole, so the writer stays open.
  EXPECT_TRUE(writer.writePacket(1, {range.data(), HugeRange::kSize - 1}));
  EXPECT_EQ(header, (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(calls, 2);
}

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }
  void closeRead() {
    if (read_ >= 0) close(read_);
    read_ = -1;
  }
  void closeWrite() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Reads exactly n bytes; false at end of file or on an error.
bool readExactly(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The size of packet `seq` of a writer: mostly small, now and then larger than
// a pipe's buffer so that writes block and come back partial.
std::size_t packetSize(std::size_t seq, std::uint8_t kind) {
  const std::size_t mix = (seq * 2654435761u + kind * 40503u) % 1000;
  if (mix < 20) return 70000 + mix * 13;
  if (mix < 60) return 0;
  return mix * 9;
}

Bytes packetPayload(std::size_t seq, std::uint8_t kind) {
  return pattern(packetSize(seq, kind), static_cast<std::uint8_t>(seq * 31 + kind));
}

void twoThreadsNeverInterleave(bool timed) {
  constexpr std::size_t kPackets = 400;
  Pipe pipe;
  ASSERT_GE(pipe.readEnd(), 0);
  FrameWriter writer(pipe.writeEnd());

  // The reader checks every byte against what the packet's writer sent; the
  // kind names the writer, and each writer's packets arrive in order.
  std::vector<std::string> faults;
  std::size_t received[3] = {0, 0, 0};
  auto drain = [&] {
    // Keep the pipe flowing after a fault so that the writers can finish.
    std::uint8_t sink[4096];
    while (read(pipe.readEnd(), sink, sizeof sink) > 0) {
    }
  };
  std::thread reader([&] {
    for (;;) {
      std::uint8_t header[5];
      if (!readExactly(pipe.readEnd(), header, 5)) return;
      if (timed) {
        // The timestamp packet names the packet that must follow it.
        std::uint8_t stamp[8];
        if (header[0] != 3 || header[1] != 8 || !readExactly(pipe.readEnd(), stamp, 8)) {
          faults.push_back("no timestamp first");
          return drain();
        }
        const std::uint8_t named = stamp[0];
        if (!readExactly(pipe.readEnd(), header, 5) || header[0] != named) {
          faults.push_back("timestamp of kind " + std::to_string(named) + " before another packet");
          return drain();
        }
      }
      const std::uint8_t kind = header[0];
      const std::uint32_t length = header[1] | (header[2] << 8) | (header[3] << 16) | (std::uint32_t{header[4]} << 24);
      if (kind != 1 && kind != 2) {
        faults.push_back("kind " + std::to_string(kind));
        return drain();
      }
      const Bytes expected = packetPayload(received[kind], kind);
      Bytes payload(length);
      if (length != expected.size() || !readExactly(pipe.readEnd(), payload.data(), length) || payload != expected) {
        faults.push_back("packet " + std::to_string(received[kind]) + " of kind " + std::to_string(kind));
        return drain();
      }
      ++received[kind];
    }
  });
  auto produce = [&](std::uint8_t kind) {
    for (std::size_t seq = 0; seq < kPackets; ++seq) {
      const std::optional<std::uint64_t> stamp = timed ? std::optional<std::uint64_t>(kind) : std::nullopt;
      if (!writer.writePacket(kind, packetPayload(seq, kind), stamp)) return;
    }
  };
  std::thread video(produce, std::uint8_t{1});
  std::thread audio(produce, std::uint8_t{2});
  video.join();
  audio.join();
  pipe.closeWrite();
  reader.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(received[1], kPackets);
  EXPECT_EQ(received[2], kPackets);
}

// With timestamps, each packet must also stay right behind its own timestamp.
TEST(FrameWriterTest, TwoThreadsOnARealPipeNeverInterleave) {
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "with timestamps" : "without timestamps");
    twoThreadsNeverInterleave(timed);
  }
}

TEST(FrameWriterTest, ClosedPipeFailsInsteadOfKillingTheProcess) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  {
    Pipe pipe;
    ASSERT_GE(pipe.readEnd(), 0);
    pipe.closeRead();
    FrameWriter writer(pipe.writeEnd());
    EXPECT_FALSE(writer.writePacket(1, pattern(64, 0)));
    EXPECT_FALSE(writer.writePacket(1, {}));
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace vesk::stream
