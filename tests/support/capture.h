#pragma once

// Running vesk-capture the way a host application does, and reading what it
// writes: the list line, status lines on standard error, and the packet
// stream on standard output.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media.h"
#include "process.h"

namespace vesk::e2e {

inline constexpr std::uint8_t kVideoPacket = 1;
inline constexpr std::uint8_t kAudioPacket = 2;

struct Packet {
  std::uint8_t kind = 0;
  Bytes payload;
  Clock::time_point arrived;
};

// Splits the byte stream into packets (1 byte kind, 4 bytes little-endian
// length, payload), whatever the pieces it arrives in.
class PacketParser {
 public:
  void feed(std::span<const std::uint8_t> bytes, Clock::time_point arrived = Clock::now());
  const std::vector<Packet>& packets() const { return packets_; }
  // Bytes received since the last complete packet.
  std::size_t pendingBytes() const { return buffer_.size(); }

 private:
  Bytes buffer_;
  std::vector<Packet> packets_;
};

// The even-size fitting the tool documents, as the tests' oracle: keep the
// aspect ratio, never enlarge, round halves away from zero, then make each
// side even and at least 2.
Size fitEvenSize(std::int64_t srcW, std::int64_t srcH, std::int64_t maxW, std::int64_t maxH);

// What `stream` must announce for a source of srcW x srcH (before doubling)
// and the requested box and rate: "READY WxH@F audio=A".
std::string expectedReady(int srcW, int srcH, std::int64_t maxW, std::int64_t maxH, std::int64_t fps, bool audio);

// The command line `stream <kind> <id> <w> <h> <fps> <0|1>`.
std::vector<std::string> streamCommand(const std::string& kind, std::uint64_t id, int w, int h, int fps, bool audio);

// Why a packet is not one whole JPEG frame of `size`; nothing when it is.
std::optional<std::string> frameProblem(const Packet& p, Size size);

// What an ended process left behind: shared-memory segments it created that
// still exist, and processes descending from it that still run.
struct Leftovers {
  std::vector<ShmSegmentInfo> segments;
  std::vector<pid_t> processes;
  bool none() const { return segments.empty() && processes.empty(); }
  std::string describe() const;
};
// Waits at most `timeout` until `pid`, which has ended, has nothing left
// behind (the X server detaches shared memory once it has seen the client
// go); what remains then.
Leftovers waitForNothingLeft(pid_t pid, const ProcessTag& tag, Millis timeout);

// Prints a measured figure in the test's output, e.g. how long a stream took
// to end after a fault.
void reportFigure(const std::string& what, Millis took);

// Fails the current test when the tool's standard error holds a report of
// ThreadSanitizer, AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer
// (a sanitizer build of the tool). Every run through runCapture and
// CaptureStream is checked; a report also changes the tool's exit status when
// the run asks the sanitizer to halt on it.
void expectNoSanitizerReport(const std::string& toolStderr);

// vesk-capture run to its end, e.g. `list`; checked with expectNoSanitizerReport.
Completed runCapture(const std::vector<std::string>& args, const Env& env, Millis timeout = Millis(20000));
// The same with a copy of the tool at `program` (a path the test made).
Completed runCaptureAt(const std::string& program, const std::vector<std::string>& args, const Env& env,
                       Millis timeout = Millis(20000));

// How a stream's child is started, where it differs from the usual pipes.
struct StreamSpawn {
  bool stdinClosed = false;  // no descriptor 0 at all
  int stdoutPipeSize = 0;    // capacity of the packet pipe; 0: the default
};

// Whether this build runs under a sanitizer, whose bookkeeping (shadow memory,
// quarantined frees) makes memory figures meaningless.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// A running `vesk-capture stream ...`. Output is read only while one of the
// pump or wait calls runs; every call is bounded by its timeout.
class CaptureStream {
 public:
  CaptureStream(const std::vector<std::string>& args, const Env& env);
  CaptureStream(const std::vector<std::string>& args, const Env& env, const StreamSpawn& spawn);
  // A tool that has ended is read to the end of its standard error, and a
  // sanitizer's report there fails the test (see expectNoSanitizerReport).
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // Reads output until `done` holds (checked after every read and at least
  // every 20 ms), the child has ended and its output is drained, or the
  // timeout passes. Returns whether `done` held.
  bool pumpUntil(const std::function<bool()>& done, Millis timeout);
  void pumpFor(Millis d) {
    pumpUntil([] { return false; }, d);
  }
  // The first line on standard error, once it is complete.
  bool waitForFirstErrLine(Millis timeout);
  bool waitForFrames(std::size_t count, Millis timeout);
  // Reads output until the child ends; its status, or nothing on timeout.
  std::optional<ExitStatus> waitExit(Millis timeout);
  // Waits for the child to end while reading only its standard error, as a
  // host that has stopped reading packets does; its status, or nothing on
  // timeout. Packets left in the pipe can be read afterwards.
  std::optional<ExitStatus> waitExitWithoutReadingPackets(Millis timeout);

  void closeStdin() { child_.closeIn(); }
  // Writes to the child's standard input; false once it is closed or broken.
  bool writeStdin(std::string_view data) { return child_.writeIn(data); }
  // A reader that takes only a little: reads at most `maxBytes` of packet
  // data, waiting at most `timeout` for it (standard error is read as well,
  // in full). Returns the number of packet bytes read.
  std::size_t readAtMost(std::size_t maxBytes, Millis timeout);
  // Closes this end of the packet pipe, as a host that stops reading does.
  void closeStdout() { child_.closeOut(); }
  bool stdoutAtEof() const { return outEof_; }

  // Complete lines written to standard error so far, without line feeds.
  std::vector<std::string> errLines() const;
  const std::string& errText() const { return err_; }
  const std::vector<Packet>& packets() const { return parser_.packets(); }
  std::size_t pendingBytes() const { return parser_.pendingBytes(); }
  std::vector<const Packet*> frames() const;
  std::size_t frameCount() const;
  // Every audio sample so far, interleaved stereo.
  std::vector<float> audioSamples() const;
  std::size_t audioFrameCount() const;
  std::optional<ExitStatus> exitStatus() const { return status_; }
  pid_t pid() const { return child_.pid(); }

 private:
  // Reads what standard error has (its descriptor is readable).
  void readErr(int fd);

  Child child_;
  PacketParser parser_;
  std::string err_;
  bool outEof_ = false;
  bool errEof_ = false;
  std::optional<ExitStatus> status_;
};

// What a host saw when a stream with audio was held up for a while and then
// read at full speed: the tool's resident memory over the hold-up (from its
// first second to its end) and what arrived in the first second afterwards.
struct HoldUpFigures {
  long rssGrowthKb = 0;
  double audioSecondsAfter = 0;
  std::size_t framesAfter = 0;
};
enum class HoldUp {
  reader,   // the host reads nothing
  process,  // the tool is stopped (SIGSTOP) and then continued (SIGCONT)
};
// Holds the stream up for `duration`, then reads for a second. Nothing when
// the tool ended meanwhile.
std::optional<HoldUpFigures> holdUpThenRead(CaptureStream& s, HoldUp how, Millis duration);
// Why a packet is neither a whole JPEG frame of `size` nor a whole number of
// stereo float frames of audio; nothing when it is one of them.
std::optional<std::string> packetProblem(const Packet& p, Size size);
// Every packet so far is whole and well-formed (packetProblem finds nothing).
void expectWholePackets(const CaptureStream& s, Size size);

// Waits (up to `timeout`) for the stream's first line on standard error and
// checks that it is `ready`; says what came instead on failure.
::testing::AssertionResult announces(CaptureStream& s, const std::string& ready, Millis timeout = Millis(10000));

}  // namespace vesk::e2e
