#include "process.h"

#include "temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vesk::e2e {
namespace {

// The tests write to children's pipes that may already be closed; that must
// fail the write, not kill the test process. Children get SIGPIPE back at its
// default (see Child::Child).
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

int highCloexec(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int saved = errno;
  ::close(fd);
  if (high < 0) throw std::runtime_error(std::string("fcntl(F_DUPFD_CLOEXEC): ") + std::strerror(saved));
  return high;
}

std::string resolve(const std::string& name, const Env& env) {
  if (name.find('/') != std::string::npos) return name;
  const std::string path = env.get("PATH").value_or("/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  throw std::runtime_error("not found on PATH: " + name);
}

ExitStatus fromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Frees posix_spawn's attribute objects on every path.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::optional<pid_t> pidFromName(const std::string& name) {
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(name));
}

// Whether a NUL-separated environment holds `text` as a whole entry, or with
// `asPrefix` an entry that starts with it.
bool holdsEntry(const std::string& env, const std::string& text, bool asPrefix) {
  std::size_t start = 0;
  while (start < env.size()) {
    auto end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    const std::size_t n = end - start;
    if ((n == text.size() || (asPrefix && n > text.size())) && env.compare(start, text.size(), text) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Each process's environment, by number; `visit` returns whether to go on.
void forEachEnvironment(const std::function<void(pid_t, const std::string&)>& visit) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto pid = pidFromName(it->path().filename().string());
    if (!pid || *pid == ::getpid()) continue;
    const auto env = slurp(it->path() / "environ");
    if (env) visit(*pid, *env);
  }
}

constexpr const char* kOwnerKey = "VESK_E2E_OWNER";
constexpr const char* kGuardianKey = "VESK_E2E_GUARDIAN_FOR";
constexpr Millis kOwnedEndTimeout(10000);

// Kills every process whose environment holds the owner entry `entry` (with
// `asPrefix`, any entry starting with it) and waits until each has ended,
// reaping those that are this process's children. The signal goes through a
// pidfd taken before the environment is read a second time, so a number that
// another process got meanwhile is never hit.
void endOwned(const std::string& entry, bool asPrefix) {
  std::vector<std::pair<pid_t, Fd>> killed;
  std::set<pid_t> done;
  // A process may start another between the reading and the killing: each
  // pass that found one is followed by another.
  for (int pass = 0; pass < 50; ++pass) {
    bool found = false;
    const std::vector<pid_t> mine = descendantsOf(::getpid());
    forEachEnvironment([&](pid_t pid, const std::string& first) {
      if (done.count(pid) != 0) return;
      std::string env = first;
      // One of this process's own descendants amid an exec shows no
      // environment for a moment; it may be one to end.
      for (int wait = 0; env.empty() && wait < 200 && std::find(mine.begin(), mine.end(), pid) != mine.end(); ++wait) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        env = slurp("/proc/" + std::to_string(pid) + "/environ").value_or("");
      }
      if (!holdsEntry(env, entry, asPrefix)) return;
      found = true;
      Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!pidfd.valid()) return;
      // Read again once the pidfd pins the process: the number may have
      // gone to another process in between.
      const auto again = slurp("/proc/" + std::to_string(pid) + "/environ");
      if (!again || !holdsEntry(*again, entry, asPrefix)) return;
      if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) return;
      done.insert(pid);
      killed.emplace_back(pid, std::move(pidfd));
    });
    if (!found) break;
  }
  const auto deadline = Clock::now() + kOwnedEndTimeout;
  for (auto& [pid, pidfd] : killed) {
    pollfd p{pidfd.get(), POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      if (left <= 0) break;
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    // Ended; an orphan adopted here is reaped here. The number stays this
    // process's until then, since the pidfd is held.
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

// What makes every descendant end with this process (see process.h): the
// owner entries, the subreaper, and the guardian, set up with the first child.
class Ownership {
 public:
  static Ownership& get() {
    static Ownership o;
    return o;
  }
  // The entry for the next child, different from every other child's.
  std::string nextEntry() { return entryPrefix() + std::to_string(next_++); }
  std::string entryPrefix() const { return std::string(kOwnerKey) + "=" + prefix_ + ":"; }
  pid_t guardian() const { return guardian_; }
  // One line a folder, short enough to be written whole.
  void tellGuardian(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const ssize_t n = ::write(guardianInput_.get(), line.data(), line.size());
    (void)n;  // a guardian that is gone can do nothing with it anyway
  }

 private:
  Ownership() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    prefix_ = ProcessTag::make().value;
    // The guardian is this same binary (see kGuardian below); end of file on
    // its standard input tells it this process is gone, however it went.
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) throw std::runtime_error("cannot find this test binary for its guardian");
    exe[n] = '\0';
    Pipe p = Pipe::make();
    SpawnAttrs a;
    posix_spawn_file_actions_adddup2(&a.actions, p.readEnd.get(), 0);
    posix_spawn_file_actions_addopen(&a.actions, 1, "/dev/null", O_WRONLY, 0);
    // Its own process group: a terminal's interrupt for this one leaves it.
    posix_spawnattr_setpgroup(&a.attr, 0);
    posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETPGROUP);
    const std::string env = std::string(kGuardianKey) + "=" + prefix_;
    std::array<char*, 2> argv{exe, nullptr};
    std::array<char*, 2> envp{const_cast<char*>(env.c_str()), nullptr};
    const int rc = ::posix_spawn(&guardian_, exe, &a.actions, &a.attr, argv.data(), envp.data());
    if (rc != 0) throw std::runtime_error(std::string("cannot start the guardian: ") + std::strerror(rc));
    guardianInput_ = std::move(p.writeEnd);  // held until this process ends
  }

  std::string prefix_;
  std::atomic<unsigned long> next_{0};
  pid_t guardian_ = -1;
  Fd guardianInput_;
  std::mutex mutex_;
};

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void removeWhenThisProcessEnds(const std::filesystem::path& dir) {
  const std::string line = dir.string() + "\n";
  if (dir.empty() || line.size() > PIPE_BUF || line.find('\n') != line.size() - 1) return;
  Ownership::get().tellGuardian(line);
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Pipe Pipe::make() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  Pipe p;
  p.readEnd = Fd(highCloexec(fds[0]));
  p.writeEnd = Fd(highCloexec(fds[1]));
  return p;
}

Env Env::base() {
  Env e;
  const char* path = std::getenv("PATH");
  e.set("PATH",
        path != nullptr && *path != '\0' ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  e.set("LANG", "C.UTF-8");
  return e;
}

Env& Env::set(const std::string& key, std::string value) {
  vars_[key] = std::move(value);
  return *this;
}

Env& Env::unset(const std::string& key) {
  vars_.erase(key);
  return *this;
}

std::optional<std::string> Env::get(const std::string& key) const {
  const auto it = vars_.find(key);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Env::entries() const {
  std::vector<std::string> r;
  r.reserve(vars_.size());
  for (const auto& [k, v] : vars_) r.push_back(k + "=" + v);
  return r;
}

std::string ExitStatus::describe() const {
  if (exited) return "exit status " + std::to_string(code);
  if (signal != 0) return std::string("killed by signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")";
  return "unknown end";
}

Child::Child(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("spawn: empty argv");
  // Absolute, because a relative name would be taken from the new working directory.
  const std::string program = std::filesystem::absolute(resolve(options.argv[0], options.env)).string();

  std::optional<Pipe> in;
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  SpawnAttrs a;
  if (options.stdinClosed) {
    posix_spawn_file_actions_addclose(&a.actions, 0);
  } else {
    in = Pipe::make();
    posix_spawn_file_actions_adddup2(&a.actions, in->readEnd.get(), 0);
  }

  auto redirect = [&](const Redirect& r, int target, std::optional<Pipe>& pipe) {
    switch (r.how) {
      case Redirect::How::pipe:
        pipe = Pipe::make();
        posix_spawn_file_actions_adddup2(&a.actions, pipe->writeEnd.get(), target);
        break;
      case Redirect::How::discard:
        posix_spawn_file_actions_addopen(&a.actions, target, "/dev/null", O_WRONLY, 0);
        break;
      case Redirect::How::file:
        posix_spawn_file_actions_addopen(&a.actions, target, r.file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        break;
    }
  };
  redirect(options.out, 1, out);
  redirect(options.err, 2, err);
  if (out && options.stdoutPipeSize > 0) {
    if (::fcntl(out->readEnd.get(), F_SETPIPE_SZ, options.stdoutPipeSize) < 0 ||
        ::fcntl(out->readEnd.get(), F_GETPIPE_SZ) != options.stdoutPipeSize) {
      throw std::runtime_error(std::string("cannot make the standard output pipe ") +
                               std::to_string(options.stdoutPipeSize) + " bytes: " + std::strerror(errno));
    }
  }
  for (const auto& [childFd, parentFd] : options.inherit) {
    posix_spawn_file_actions_adddup2(&a.actions, parentFd, childFd);
  }
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&a.actions, options.workDir.c_str());

  // This process ignores SIGPIPE and the test runner may block signals; a
  // child starts with neither.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t noMask;
  sigemptyset(&noMask);
  posix_spawnattr_setsigdefault(&a.attr, &defaults);
  posix_spawnattr_setsigmask(&a.attr, &noMask);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& s : options.argv) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  auto envStrings = options.env.entries();
  ownerEntry_ = Ownership::get().nextEntry();
  envStrings.push_back(ownerEntry_);
  std::vector<char*> envp;
  for (const auto& s : envStrings) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, program.c_str(), &a.actions, &a.attr, argv.data(), envp.data());
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }
  if (in) in_ = std::move(in->writeEnd);
  if (out) out_ = std::move(out->readEnd);
  if (err) err_ = std::move(err->readEnd);
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(std::move(o.status_)),
      ownerEntry_(std::move(o.ownerEntry_)) {}

Child::~Child() {
  if (pid_ <= 0) return;
  stop();
  endOwned(ownerEntry_, false);
}

bool Child::writeIn(std::string_view data) {
  while (!data.empty()) {
    if (!in_.valid()) return false;
    const ssize_t n = ::write(in_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<ExitStatus> Child::poll() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = fromWaitStatus(st);
  return status_;
}

std::optional<ExitStatus> Child::wait(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto s = poll()) return s;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(5));
  }
}

ExitStatus Child::stop(Millis grace) {
  if (auto s = poll()) return *s;
  ::kill(pid_, SIGTERM);
  if (auto s = wait(grace)) return *s;
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = fromWaitStatus(st);
  return *status_;
}

std::optional<std::string> readLine(Fd& fd, std::string& buffer, Clock::time_point deadline) {
  for (;;) {
    if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0 || !fd.valid()) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

Completed runToEnd(SpawnOptions options, Millis timeout, std::string_view input) {
  options.out = Redirect::toPipe();
  options.err = Redirect::toPipe();
  Child child(options);
  child.writeIn(input);
  child.closeIn();
  Completed c;
  const auto deadline = Clock::now() + timeout;
  std::array<Fd*, 2> fds{&child.out(), &child.err()};
  std::array<std::string*, 2> sinks{&c.out, &c.err};
  while (child.out().valid() || child.err().valid()) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::array<pollfd, 2> p{};
    for (std::size_t i = 0; i < 2; ++i) p[i] = {fds[i]->valid() ? fds[i]->get() : -1, POLLIN, 0};
    const int r = ::poll(p.data(), p.size(), static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (std::size_t i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(p[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i]->reset();
      }
    }
  }
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
  c.status = child.wait(std::max(left, Millis(0)));
  if (!c.status) child.stop(Millis(500));
  return c;
}

std::optional<MemoryUse> memoryUse(pid_t pid) {
  const auto status = slurp("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  MemoryUse m;
  bool rss = false;
  bool hwm = false;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key;
    long kb = 0;
    fields >> key >> kb;
    if (key == "VmRSS:") {
      m.rssKb = kb;
      rss = true;
    } else if (key == "VmHWM:") {
      m.hwmKb = kb;
      hwm = true;
    }
  }
  // A zombie has neither line.
  if (!rss || !hwm) return std::nullopt;
  return m;
}

std::optional<std::size_t> openDescriptorCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> r;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto text = slurp(it->path() / "children");
    if (!text) continue;
    std::istringstream ids(*text);
    for (pid_t child = 0; ids >> child;) r.push_back(child);
  }
  return r;
}

std::vector<ShmSegmentInfo> shmSegmentsCreatedBy(pid_t pid) {
  std::vector<ShmSegmentInfo> r;
  const auto table = slurp("/proc/sysvipc/shm");
  if (!table) throw std::runtime_error("cannot read /proc/sysvipc/shm");
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // key shmid perms size cpid lpid nattch ...
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    long long key = 0;
    ShmSegmentInfo s;
    std::string perms;
    pid_t cpid = 0;
    pid_t lpid = 0;
    if (!(fields >> key >> s.shmid >> perms >> s.bytes >> cpid >> lpid >> s.attachments)) continue;
    if (cpid != pid) continue;
    s.mode = static_cast<unsigned>(std::stoul(perms, nullptr, 8));
    r.push_back(s);
  }
  return r;
}

std::size_t memfdMappingCount(pid_t pid) {
  const auto maps = slurp("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return 0;
  std::set<std::string> inodes;
  std::istringstream lines(*maps);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/memfd:") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode;
    fields >> range >> perms >> offset >> device >> inode;
    inodes.insert(device + ":" + inode);
  }
  return inodes.size();
}

ProcessTag ProcessTag::make() {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(::getpid()));
  ProcessTag t;
  t.value = std::to_string(::getpid()) + "-" + std::to_string(rng());
  return t;
}

std::vector<pid_t> processesWithTag(const ProcessTag& tag) {
  std::vector<pid_t> r;
  const std::string entry = tag.entry();
  forEachEnvironment([&](pid_t pid, const std::string& env) {
    if (holdsEntry(env, entry, false)) r.push_back(pid);
  });
  return r;
}

std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> r;
  forEachEnvironment([&](pid_t pid, const std::string& env) {
    if (env.find(text) != std::string::npos) r.push_back(pid);
  });
  return r;
}

namespace {

// The fields of /proc/PID/stat after the command name, which may itself hold
// spaces and parentheses: field 3 (the state) first.
std::optional<std::vector<std::string>> statFields(pid_t pid) {
  const auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<ProcessIdentity> processIdentity(pid_t pid) {
  const auto fields = statFields(pid);
  if (!fields) return std::nullopt;
  return ProcessIdentity{pid, std::stoull((*fields)[19])};  // field 22, starttime
}

bool stillRuns(const ProcessIdentity& p) {
  const auto fields = statFields(p.pid);
  return fields && std::stoull((*fields)[19]) == p.startTime && (*fields)[0] != "Z" && (*fields)[0] != "X";
}

std::vector<pid_t> descendantsOf(pid_t pid) {
  std::vector<pid_t> r = childrenOf(pid);
  for (std::size_t i = 0; i < r.size(); ++i) {
    for (const pid_t c : childrenOf(r[i])) r.push_back(c);
  }
  return r;
}

std::vector<pid_t> startedHere() {
  std::vector<pid_t> r = descendantsOf(::getpid());
  std::erase(r, Ownership::get().guardian());
  return r;
}

SpawnOptions thisTestBinary(const std::string& testName, Env env) {
  SpawnOptions o;
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + testName,
            "--gtest_also_run_disabled_tests"};
  o.env = std::move(env);
  return o;
}

namespace {

// In the guardian this binary is started as (see Ownership): waits, ignoring
// the signals that end a test run, until the test process that started it is
// gone, then ends whatever that one's children left running.
[[maybe_unused]] const bool kGuardian = [] {
  const char* prefix = std::getenv(kGuardianKey);
  if (prefix == nullptr) return false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) std::signal(sig, SIG_IGN);
  // The input carries the folders to remove, a line each, until it ends.
  std::string input;
  char b[4096];
  for (;;) {
    const ssize_t n = ::read(0, b, sizeof b);
    if (n == 0) break;
    // Without its input it cannot tell when to act, and acting early would
    // end a running test's services.
    if (n < 0 && errno != EINTR) ::_exit(1);
    if (n > 0) input.append(b, static_cast<size_t>(n));
  }
  endOwned(std::string(kOwnerKey) + "=" + prefix + ":", true);
  // Only now: the services that held mounts in them have ended.
  std::istringstream lines(input);
  for (std::string dir; std::getline(lines, dir);) removeFolderAndMounts(dir);
  ::_exit(0);
}();

}  // namespace

}  // namespace vesk::e2e
