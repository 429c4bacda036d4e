/*
 * Starts the capture tool as a child process, gathers what it writes on its two output pipes and
 * judges it. Short runs go through runToEnd; a CaptureStream keeps the child running, and its read
 * loops poll both pipes, handing standard output to the PacketParser and appending standard error
 * to err_. Nothing is read between those calls, so the accessors show the state as of the last
 * one. Exit status and pipe ends are remembered once seen, and the loops use them to decide when
 * to stop. The free functions work out expected values or put packets and leftovers into words for
 * test messages.
 */
#include "capture.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "services.h"

namespace vesk::e2e {
namespace {

// The command that starts the tool: the build's own, or $VESK_E2E_TOOL, a
// command line of words separated by spaces, so that the same tests can run
// a tool built for another processor through its emulator
// ("qemu-aarch64-static -L / build-arm64/src/vesk-capture").
std::vector<std::string> toolCommand() {
  const char* line = std::getenv("VESK_E2E_TOOL");
  if (line == nullptr || *line == '\0') return {VESK_CAPTURE_PATH};
  std::vector<std::string> words;
  std::string word;
  // The closing NUL is treated as a separator too, so the last word is stored before the loop
  // ends. Runs of spaces add no empty words: "a  b" gives "a" and "b".
  for (const char* c = line;; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value; clearing it makes the next word start empty.
      word.clear();
      if (*c == '\0') break;
    } else {
      word.push_back(*c);
    }
  }
  // A value of nothing but spaces counts as unset, so the list always holds a program and
  // runCaptureAt may use front().
  if (words.empty()) return {VESK_CAPTURE_PATH};
  return words;
}

SpawnOptions captureOptions(const std::vector<std::string>& args, const Env& env) {
  SpawnOptions s;
  s.argv = toolCommand();
  // Appended after every word of the command, so an emulator's own options stay in front of the
  // tool's path.
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env = env;
  // A sanitizer build of the tool checks itself as the test run asks.
  for (const char* key : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(key);
    // A value the caller already put in env wins; the test run's own is only filled in where env
    // has none.
    if (value != nullptr && !s.env.get(key)) s.env.set(key, value);
  }
  return s;
}

SpawnOptions captureOptions(const std::vector<std::string>& args, const Env& env, const StreamSpawn& spawn) {
  SpawnOptions s = captureOptions(args, env);
  s.stdinClosed = spawn.stdinClosed;
  s.stdoutPipeSize = spawn.stdoutPipeSize;
  return s;
}

std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// Appends the new bytes, then cuts off as many whole packets as the buffer holds; the rest waits
// for the next call. Every packet completed by one call gets the same arrival time, that of the
// piece which completed it, not of its first byte.
void PacketParser::feed(std::span<const std::uint8_t> bytes, Clock::time_point arrived) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (buffer_.size() - at >= 5) {
    // Each byte is widened to unsigned before its shift, since a byte of 128 or more shifted by 24
    // would not fit a signed int. Length bytes 2C 01 00 00 give 300.
    const std::uint32_t len =
        static_cast<std::uint32_t>(buffer_[at + 1]) | (static_cast<std::uint32_t>(buffer_[at + 2]) << 8) |
        (static_cast<std::uint32_t>(buffer_[at + 3]) << 16) | (static_cast<std::uint32_t>(buffer_[at + 4]) << 24);
    // The loop condition leaves at least 5 bytes after at, so this subtraction cannot wrap below
    // zero.
    if (buffer_.size() - at - 5 < len) break;
    Packet p;
    p.kind = buffer_[at];
    p.payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(at + 5),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    p.arrived = arrived;
    packets_.push_back(std::move(p));
    at += 5 + len;
  }
  // Erased once, after the loop, so the remainder is moved only once however many packets came.
  // Afterwards the buffer is empty or starts at a packet's kind byte, which the next call relies
  // on.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
}

// A source of 1366x768 in a box of 1280x720 has the ratios 0.93704 and 0.9375. The smaller one is
// used, giving 1280 by 719.65, which becomes 1280x720.
Size fitEvenSize(std::int64_t srcW, std::int64_t srcH, std::int64_t maxW, std::int64_t maxH) {
  // A side below 3 counts as 2, which also keeps zero and negative sizes out of the divisions
  // below.
  const double w = static_cast<double>(srcW >= 3 ? srcW : 2);
  const double h = static_cast<double>(srcH >= 3 ? srcH : 2);
  const double scale = std::min(std::min(static_cast<double>(maxW) / w, static_cast<double>(maxH) / h), 1.0);
  auto side = [](double v) {
    const auto r = static_cast<std::int64_t>(std::round(v));
    // Rounded first, then the lowest bit is cleared: 719.65 becomes 720 and stays, 101.2 becomes
    // 101 and then 100. Results below 3 become 2, so no side is ever 0.
    return static_cast<int>(r < 3 ? 2 : (r & ~std::int64_t{1}));
  };
  return Size{side(w * scale), side(h * scale)};
}

// A source of 800x600 with box 1280x720 and rate 120 is doubled to 1600x1200 and scaled by 0.6,
// and the rate is capped, giving "READY 960x720@60 audio=0" without audio. The source is widened
// to 64 bits before doubling so that a large int cannot overflow.
std::string expectedReady(int srcW, int srcH, std::int64_t maxW, std::int64_t maxH, std::int64_t fps, bool audio) {
  const Size s =
      fitEvenSize(std::int64_t{srcW} * 2, std::int64_t{srcH} * 2, clamp(maxW, 320, 2560), clamp(maxH, 180, 1440));
  return "READY " + std::to_string(s.width) + "x" + std::to_string(s.height) + "@" + std::to_string(clamp(fps, 5, 60)) +
         " audio=" + (audio ? "1" : "0");
}

// Numbers are passed on unclamped, so a test can send the tool values outside the ranges
// expectedReady allows for.
std::vector<std::string> streamCommand(const std::string& kind, std::uint64_t id, int w, int h, int fps, bool audio) {
  return {"stream",         kind, std::to_string(id), std::to_string(w), std::to_string(h), std::to_string(fps),
          audio ? "1" : "0"};
}

std::optional<std::string> frameProblem(const Packet& p, Size size) {
  if (p.kind != kVideoPacket) return "packet of kind " + std::to_string(p.kind);
  // The length test comes first because it guards the indexing here and of the last two bytes
  // below.
  if (p.payload.size() < 4 || p.payload[0] != 0xff || p.payload[1] != 0xd8) {
    return "payload of " + std::to_string(p.payload.size()) + " bytes is no JPEG";
  }
  if (p.payload[p.payload.size() - 2] != 0xff || p.payload.back() != 0xd9) return std::string("JPEG without its end");
  const auto sof = jpegFrameSize(p.payload);
  if (!sof) return std::string("JPEG without a frame header");
  if (*sof != size) {
    return "frame is " + std::to_string(sof->width) + "x" + std::to_string(sof->height) + ", configured " +
           std::to_string(size.width) + "x" + std::to_string(size.height);
  }
  return std::nullopt;
}

std::string Leftovers::describe() const {
  std::string r;
  for (const auto& s : segments) {
    r += "shared-memory segment " + std::to_string(s.shmid) + " (" + std::to_string(s.bytes) + " bytes, " +
         std::to_string(s.attachments) + " attached" + (s.markedForRemoval() ? ", removal requested" : "") + "); ";
  }
  for (const pid_t pid : processes) r += "process " + std::to_string(pid) + "; ";
  return r.empty() ? "nothing" : r;
}

Leftovers waitForNothingLeft(pid_t pid, const ProcessTag& tag, Millis timeout) {
  Leftovers left;
  waitUntil(timeout, [&] {
    // Both lists are replaced on every try, so the result is the last look and not a sum. A
    // timeout shows only as a result that is not empty.
    left.segments = shmSegmentsCreatedBy(pid);
    left.processes = processesWithTag(tag);
    return left.none();
  });
  return left;
}

void reportFigure(const std::string& what, Millis took) {
  std::printf("[  FIGURE  ] %s: %lld ms\n", what.c_str(), static_cast<long long>(took.count()));
  // Flushed at once so that the figure is not lost in stdio's buffer if the test process later
  // dies by a signal.
  std::fflush(stdout);
}

void expectNoSanitizerReport(const std::string& toolStderr) {
  // UndefinedBehaviorSanitizer is recognised by the words "runtime error: ", as its messages need
  // not carry its name. The first mark in this list that occurs is reported, with the text from
  // there to the end, and the search stops.
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "ERROR: ThreadSanitizer", "runtime error: "}) {
    const std::size_t at = toolStderr.find(mark);
    if (at != std::string::npos) {
      ADD_FAILURE() << "vesk-capture's standard error holds a sanitizer's report:\n" << toolStderr.substr(at);
      return;
    }
  }
}

Completed runCapture(const std::vector<std::string>& args, const Env& env, Millis timeout) {
  Completed c = runToEnd(captureOptions(args, env), timeout);
  expectNoSanitizerReport(c.err);
  return c;
}

Completed runCaptureAt(const std::string& program, const std::vector<std::string>& args, const Env& env,
                       Millis timeout) {
  SpawnOptions s = captureOptions(args, env);
  s.argv.front() = program;
  Completed c = runToEnd(s, timeout);
  expectNoSanitizerReport(c.err);
  return c;
}

CaptureStream::CaptureStream(const std::vector<std::string>& args, const Env& env)
    : child_(captureOptions(args, env)) {}

CaptureStream::CaptureStream(const std::vector<std::string>& args, const Env& env, const StreamSpawn& spawn)
    : child_(captureOptions(args, env, spawn)) {}

CaptureStream::~CaptureStream() {
  // One that has ended wrote whatever it had to say, which the pipe still
  // holds; of one still running, what it wrote so far (it is stopped with the
  // child, by a signal, after which no report follows).
  if (!status_) status_ = child_.poll();
  // The bound matters when a descendant of the tool still holds the write end: end of file would
  // then not come, though the tool itself has ended.
  const auto deadline = Clock::now() + Millis(2000);
  while (child_.err().valid() && !errEof_ && Clock::now() < deadline) {
    pollfd p{child_.err().get(), POLLIN, 0};
    // For an ended child each round waits up to 20 ms for more text or end of file. For a running
    // one the wait is zero, and the loop leaves as soon as nothing is there.
    if (::poll(&p, 1, status_ ? 20 : 0) > 0) {
      readErr(p.fd);
    } else if (!status_) {
      break;
    }
  }
  expectNoSanitizerReport(err_);
}

// Packet bytes go to the same parser as in pumpUntil, so a packet cut off by the limit is
// completed by a later read. Once the packet pipe has ended, the call still waits for standard
// error until that ends too or time is up.
std::size_t CaptureStream::readAtMost(std::size_t maxBytes, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::uint8_t> chunk(std::max<std::size_t>(maxBytes, 1));
  std::size_t got = 0;
  for (;;) {
    if (!status_) status_ = child_.poll();
    const bool outOpen = child_.out().valid() && !outEof_ && got < maxBytes;
    const bool errOpen = child_.err().valid() && !errEof_;
    const auto now = Clock::now();
    if (got >= maxBytes || now >= deadline || (!outOpen && !errOpen)) return got;
    const auto left = std::chrono::duration_cast<Millis>(deadline - now).count();
    std::array<pollfd, 2> p{};
    // poll skips an entry with a negative descriptor. Without this a pipe at its end would report
    // a hang-up on every round and the loop would spin.
    p[0] = {outOpen ? child_.out().get() : -1, POLLIN, 0};
    p[1] = {errOpen ? child_.err().get() : -1, POLLIN, 0};
    // Capped at 20 ms so that the child's exit is noticed even when neither pipe has anything to
    // say.
    const int r = ::poll(p.data(), p.size(), static_cast<int>(std::min<std::int64_t>(left, 20)));
    if (r < 0 && errno != EINTR) return got;
    if (r <= 0) continue;
    // Tests for any event, not just POLLIN: a closed, empty pipe may report only POLLHUP, and the
    // read that returns 0 is what marks its end.
    if (p[0].revents != 0) {
      const ssize_t n = ::read(p[0].fd, chunk.data(), maxBytes - got);
      if (n > 0) {
        parser_.feed(std::span(chunk.data(), static_cast<std::size_t>(n)), Clock::now());
        got += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        // End of file and a real error both finish this pipe; an interrupted read leaves it open
        // for another try.
        outEof_ = true;
      }
    }
    if (p[1].revents != 0) readErr(p[1].fd);
  }
}

void CaptureStream::readErr(int fd) {
  char buf[4096];
  // One read per call. Text beyond 4096 bytes stays in the pipe, and the caller's next poll
  // reports it again.
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    err_.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    errEof_ = true;
  }
}

// done is asked before anything else, so a condition that already holds succeeds even with a
// timeout of zero, without reading.
bool CaptureStream::pumpUntil(const std::function<bool()>& done, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    if (done()) return true;
    if (!status_) status_ = child_.poll();
    const bool outOpen = child_.out().valid() && !outEof_;
    const bool errOpen = child_.err().valid() && !errEof_;
    // All three are needed: an ended child may have left data in its pipes, and a child that
    // closed them may still run. done is asked once more because status_ may have been set just
    // above, after the first question, and waitExit's condition depends on it.
    if (status_ && !outOpen && !errOpen) return done();  // ended and drained
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<Millis>(deadline - now).count();
    std::array<pollfd, 2> p{};
    p[0] = {outOpen ? child_.out().get() : -1, POLLIN, 0};
    p[1] = {errOpen ? child_.err().get() : -1, POLLIN, 0};
    // With both entries at -1 this is a plain sleep of at most 20 ms between looks at the child.
    const int r = ::poll(p.data(), p.size(), static_cast<int>(std::min<std::int64_t>(left, 20)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if (p[0].revents != 0) {
      const ssize_t n = ::read(p[0].fd, chunk.data(), chunk.size());
      if (n > 0) {
        parser_.feed(std::span(chunk.data(), static_cast<std::size_t>(n)), Clock::now());
      } else if (n == 0 || errno != EINTR) {
        outEof_ = true;
      }
    }
    if (p[1].revents != 0) readErr(p[1].fd);
  }
}

bool CaptureStream::waitForFirstErrLine(Millis timeout) {
  return pumpUntil([&] { return err_.find('\n') != std::string::npos; }, timeout);
}

// Counts from the stream's start, not from this call: to wait for five more frames, pass
// frameCount() + 5.
bool CaptureStream::waitForFrames(std::size_t count, Millis timeout) {
  return pumpUntil([&] { return frameCount() >= count; }, timeout);
}

std::optional<ExitStatus> CaptureStream::waitExit(Millis timeout) {
  // Output keeps being drained meanwhile: a child blocked on a full pipe
  // could not finish.
  pumpUntil(
      [&] {
        const bool outDone = !child_.out().valid() || outEof_;
        const bool errDone = !child_.err().valid() || errEof_;
        return status_.has_value() && outDone && errDone;
      },
      timeout);
  // Catches an exit during the last wait. A status is returned even when time ran out before both
  // pipes reached their end.
  if (!status_) status_ = child_.poll();
  return status_;
}

std::optional<ExitStatus> CaptureStream::waitExitWithoutReadingPackets(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!status_) status_ = child_.poll();
    // Returns without draining standard error; what is left there is read by a later pump or by
    // the destructor.
    if (status_) return status_;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const bool errOpen = child_.err().valid() && !errEof_;
    // The packet pipe is not polled at all, so its bytes stay where they are and a full pipe keeps
    // the child blocked.
    pollfd p{errOpen ? child_.err().get() : -1, POLLIN, 0};
    const int r = ::poll(&p, 1, 10);
    if (r > 0 && p.revents != 0) {
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        err_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        errEof_ = true;
      }
    }
  }
}

// Text after the last line feed is left out: "one\ntwo" gives only "one".
std::vector<std::string> CaptureStream::errLines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto nl = err_.find('\n'); nl != std::string::npos; nl = err_.find('\n', start)) {
    lines.push_back(err_.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The pointers lead into the parser's vector. A later call that reads packets may make it grow and
// move, so they must not be kept across one.
std::vector<const Packet*> CaptureStream::frames() const {
  std::vector<const Packet*> r;
  for (const auto& p : packets()) {
    if (p.kind == kVideoPacket) r.push_back(&p);
  }
  return r;
}

std::size_t CaptureStream::frameCount() const {
  return static_cast<std::size_t>(
      std::count_if(packets().begin(), packets().end(), [](const Packet& p) { return p.kind == kVideoPacket; }));
}

std::vector<float> CaptureStream::audioSamples() const {
  std::vector<float> r;
  for (const auto& p : packets()) {
    if (p.kind != kAudioPacket) continue;
    const auto f = floatsFromBytes(p.payload);
    r.insert(r.end(), f.begin(), f.end());
  }
  return r;
}

std::size_t CaptureStream::audioFrameCount() const {
  std::size_t bytes = 0;
  for (const auto& p : packets()) {
    if (p.kind == kAudioPacket) bytes += p.payload.size();
  }
  // A stereo frame is two 4-byte floats, so 384000 bytes are 48000 frames.
  return bytes / 8;
}

std::optional<HoldUpFigures> holdUpThenRead(CaptureStream& s, HoldUp how, Millis duration) {
  if (how == HoldUp::process && ::kill(s.pid(), SIGSTOP) != 0) return std::nullopt;
  const auto start = Clock::now();
  std::optional<long> firstRss;
  long lastRss = 0;
  // Standard error only: the host reads no packets meanwhile.
  while (Clock::now() - start < duration) {
    std::this_thread::sleep_for(Millis(250));
    const auto m = memoryUse(s.pid());
    if (!m) return std::nullopt;
    // The baseline is the first sample at or after one second, which leaves out memory taken early
    // in the hold-up. A hold-up too short for such a sample reports a growth of 0.
    if (!firstRss && Clock::now() - start >= Millis(1000)) firstRss = m->rssKb;
    lastRss = m->rssKb;
  }
  if (how == HoldUp::process && ::kill(s.pid(), SIGCONT) != 0) return std::nullopt;
  HoldUpFigures figures;
  figures.rssGrowthKb = lastRss - firstRss.value_or(lastRss);
  // Nothing was read during the hold-up, so these totals still date from before it, and the
  // differences below include whatever was waiting in the pipe.
  const std::size_t audioBefore = s.audioFrameCount();
  const std::size_t framesBefore = s.frameCount();
  s.pumpFor(Millis(1000));
  if (s.exitStatus()) return std::nullopt;
  // At 48000 frames a second, 72000 new frames are 1.5 s: anything above about one second is
  // backlog.
  figures.audioSecondsAfter = static_cast<double>(s.audioFrameCount() - audioBefore) / 48000.0;
  figures.framesAfter = s.frameCount() - framesBefore;
  std::printf(
      "[  FIGURE  ] held up (%s) for %lld ms: VmRSS grew %ld kB; the next second brought %.2f s of audio "
      "and %zu frames\n",
      how == HoldUp::reader ? "reader" : "SIGSTOP", static_cast<long long>(duration.count()), figures.rssGrowthKb,
      figures.audioSecondsAfter, figures.framesAfter);
  return figures;
}

std::optional<std::string> packetProblem(const Packet& p, Size size) {
  // Every kind but audio goes to frameProblem, which rejects what is not video, so an unknown kind
  // is reported as well.
  if (p.kind != kAudioPacket) return frameProblem(p, size);
  // Emptiness is tested apart, since 0 is a multiple of 8 and would pass.
  if (p.payload.empty() || p.payload.size() % 8 != 0) {
    return "an audio packet of " + std::to_string(p.payload.size()) + " bytes";
  }
  return std::nullopt;
}

void expectWholePackets(const CaptureStream& s, Size size) {
  for (const Packet& p : s.packets()) {
    const auto problem = packetProblem(p, size);
    // problem is dereferenced only when the expectation fails, that is, when it holds a text. The
    // loop goes on, so each bad packet is reported.
    EXPECT_FALSE(problem) << *problem;
  }
}

::testing::AssertionResult announces(CaptureStream& s, const std::string& ready, Millis timeout) {
  if (!s.waitForFirstErrLine(timeout)) {
    return ::testing::AssertionFailure() << "no line on stderr; exit: "
                                         << (s.exitStatus() ? s.exitStatus()->describe() : "still running");
  }
  // The wait succeeded, so at least one complete line is there and front() is valid.
  const auto lines = s.errLines();
  if (lines.front() != ready) return ::testing::AssertionFailure() << "first line: \"" << lines.front() << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace vesk::e2e
