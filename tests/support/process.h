#pragma once

// Child processes for the end-to-end tests: owned descriptors, an explicit
// environment, and children that always get a pipe on standard input and are
// always reaped (terminated first if still running) when their owner goes.
//
// Every process a Child starts, and everything that one starts in turn (a
// bus's activated services, a terminal's shell in its own session, daemons
// that fork away), ends with that Child, and everything this process started
// ends with it, however it ends: each child carries an owner entry in its
// environment that its descendants inherit; this process is their
// subreaper, so orphans stay its own to reap; and a guardian process,
// started with the first child, ends whatever still carries this process's
// owner entries once this process is gone, even by a crash or SIGKILL, and
// then removes the folders it was told of (removeWhenThisProcessEnds).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::e2e {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// An owned file descriptor; closed on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A pipe whose ends are close-on-exec and numbered 10 or above, so that they
// never collide with a descriptor a child is given on purpose.
struct Pipe {
  Fd readEnd;
  Fd writeEnd;
  static Pipe make();
};

// The complete environment of a child. Children never inherit this process's
// environment: they get exactly what is set here.
class Env {
 public:
  // PATH (this process's, else a standard one) and a UTF-8 locale.
  static Env base();
  Env& set(const std::string& key, std::string value);
  Env& unset(const std::string& key);
  std::optional<std::string> get(const std::string& key) const;
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> vars_;
};

struct ExitStatus {
  bool exited = false;  // true: ended with `code`; false: killed by `signal`
  int code = -1;
  int signal = 0;
  bool isExit(int c) const { return exited && code == c; }
  std::string describe() const;
};

struct Redirect {
  enum class How { pipe, discard, file };
  How how = How::pipe;
  std::filesystem::path file;  // for How::file (appended to)
  static Redirect toPipe() { return {How::pipe, {}}; }
  static Redirect discard() { return {How::discard, {}}; }
  static Redirect toFile(std::filesystem::path p) { return {How::file, std::move(p)}; }
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in env's PATH
  Env env = Env::base();
  Redirect out = Redirect::toPipe();
  Redirect err = Redirect::toPipe();
  // Descriptors handed to the child: {number in the child, descriptor here}.
  std::vector<std::pair<int, int>> inherit;
  // The child starts with no descriptor 0 at all (no pipe on standard input).
  bool stdinClosed = false;
  // For a piped standard output: the pipe's capacity in bytes, set with
  // F_SETPIPE_SZ before the child starts; 0 keeps the system's default.
  int stdoutPipeSize = 0;
  // The child's working directory; empty: this process's. A child that runs
  // as another user gets one it can enter, since the build tree may not be.
  std::filesystem::path workDir;
};

// A running child. Standard input is a pipe (CI has no standard input of its
// own) unless the options close it; standard output and error are pipes
// unless redirected.
class Child {
 public:
  explicit Child(const SpawnOptions& options);  // throws std::runtime_error when the spawn fails
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends the child (as stop() does) and then every process that inherited
  // its owner entry, and reaps those that are this process's own.
  ~Child();

  pid_t pid() const { return pid_; }
  Fd& in() { return in_; }
  Fd& out() { return out_; }
  Fd& err() { return err_; }

  // Writes all of `data` to the child's standard input; false when the pipe is
  // closed or broken.
  bool writeIn(std::string_view data);
  void closeIn() { in_.reset(); }
  void closeOut() { out_.reset(); }

  // The exit status once the child has ended (reaping it), else nothing.
  std::optional<ExitStatus> poll();
  // Waits at most `timeout` for the child to end.
  std::optional<ExitStatus> wait(Millis timeout);
  // SIGTERM, then SIGKILL if it is still there after `grace`; always reaps.
  ExitStatus stop(Millis grace = Millis(2000));

 private:
  pid_t pid_ = -1;
  Fd in_;
  Fd out_;
  Fd err_;
  std::optional<ExitStatus> status_;
  std::string ownerEntry_;  // in its environment and its descendants'
};

// Reads from `fd` until `buffer` holds a line feed or the deadline passes;
// returns the first line (without its line feed) and removes it from the
// buffer. Nothing at end of file or on timeout.
std::optional<std::string> readLine(Fd& fd, std::string& buffer, Clock::time_point deadline);

// The outcome of a short-lived child run to its end.
struct Completed {
  std::optional<ExitStatus> status;  // nothing: it had to be killed after the timeout
  std::string out;
  std::string err;
};

// Runs a child to its end, collecting standard output and error; standard
// input gets `input` and is then closed. Kills the child at the timeout.
Completed runToEnd(SpawnOptions options, Millis timeout, std::string_view input = {});

// What /proc says about a running process, for checks that it holds no more
// than it should. Nothing once the process is gone.
struct MemoryUse {
  long rssKb = 0;  // VmRSS
  long hwmKb = 0;  // VmHWM, the peak of VmRSS
};
std::optional<MemoryUse> memoryUse(pid_t pid);
std::optional<std::size_t> openDescriptorCount(pid_t pid);
// Processes that `pid` started and that still run (its threads' children).
std::vector<pid_t> childrenOf(pid_t pid);

// A System V shared-memory segment, from /proc/sysvipc/shm.
struct ShmSegmentInfo {
  int shmid = -1;
  std::uint64_t bytes = 0;
  unsigned mode = 0;  // permissions, plus SHM_DEST once removal is requested
  int attachments = 0;
  bool markedForRemoval() const { return (mode & 01000U) != 0; }
};
// The segments whose creator (cpid) is `pid`; they outlive their creator
// unless removal was requested.
std::vector<ShmSegmentInfo> shmSegmentsCreatedBy(pid_t pid);

// How many distinct memfd files a running process has mapped (/proc/<pid>/maps):
// memory another process handed it as a descriptor, such as shared frames an
// X server received through MIT-SHM.
std::size_t memfdMappingCount(pid_t pid);

// An environment entry that no other process carries: given to one child, it
// finds every process descending from that child, even after the child has
// gone and its orphans were adopted elsewhere.
struct ProcessTag {
  std::string key = "VESK_E2E_TAG";
  std::string value;
  static ProcessTag make();
  std::string entry() const { return key + "=" + value; }
};
// Every process but this one whose environment holds exactly `tag`.
std::vector<pid_t> processesWithTag(const ProcessTag& tag);
// Every process but this one with `text` anywhere in its environment, such
// as the path of a test's private folder.
std::vector<pid_t> processesMentioning(const std::string& text);

// One process, told apart from a later one given the same number by its start
// time (in clock ticks since boot).
struct ProcessIdentity {
  pid_t pid = 0;
  unsigned long long startTime = 0;
};
// Nothing once `pid` is gone.
std::optional<ProcessIdentity> processIdentity(pid_t pid);
// Whether that very process still runs (a zombie has ended).
bool stillRuns(const ProcessIdentity& p);
// Every process descending from `pid` (children, theirs, and so on).
std::vector<pid_t> descendantsOf(pid_t pid);
// Every process descending from this one but its guardian: what its tests
// started that still runs.
std::vector<pid_t> startedHere();

// Has the guardian remove `dir` (detaching the mounts below it first) once
// this process is gone, should the folder still be there: a test that dies
// by a signal or an abort runs no destructor.
void removeWhenThisProcessEnds(const std::filesystem::path& dir);

// The options that run one test of this very test binary in a child process,
// disabled ones included, with `env` as its whole environment.
SpawnOptions thisTestBinary(const std::string& testName, Env env);

}  // namespace vesk::e2e
