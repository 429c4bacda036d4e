#pragma once

// A private PulseAudio server for backend tests: the normal (per-user) daemon
// in the foreground, with its runtime and state in a temporary directory, an
// anonymous native socket there, and one float32 stereo 48 kHz null sink as
// the default sink. While the object lives, this process's PULSE_* variables
// point libpulse at that server (and forbid autospawn); the destructor puts
// them back, ends the server and removes the directory.
//
// Header-only so that it needs nothing from the build but the test file that
// includes it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vesk::backend {

// Sets environment variables for the object's lifetime and restores their
// previous values (or absence) afterwards. Tests only: the environment is
// process-wide, so no other thread may read it meanwhile.
class ScopedEnvVars {
 public:
  // A value of none unsets the variable.
  explicit ScopedEnvVars(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvVars(const ScopedEnvVars&) = delete;
  ScopedEnvVars& operator=(const ScopedEnvVars&) = delete;
  ~ScopedEnvVars() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

namespace pulse_server_detail {

using Clock = std::chrono::steady_clock;

// Spawns argv[0] (searched on PATH) with the given environment, stdin from
// /dev/null and stdout and stderr appended to `logFile`. -1 on failure.
inline pid_t spawn(const std::vector<std::string>& argv, char* const* env, const std::string& logFile,
                   bool truncate = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND),
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child; kills it after `timeout`. Its exit status, or -1 when
// it did not exit normally.
inline int reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline bool socketAnswers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace pulse_server_detail

class PulseServer {
 public:
  static constexpr const char* kSink = "vesk_test_sink";

  // Starts the server and makes the sink the default; on failure, null and a
  // reason (with the server's log) in *error.
  static std::unique_ptr<PulseServer> start(std::string* error) {
    namespace d = pulse_server_detail;
    std::unique_ptr<PulseServer> s(new PulseServer);
    char tmpl[] = "/tmp/vesk-pulse-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      *error = "mkdtemp failed";
      return nullptr;
    }
    s->dir_ = tmpl;
    const std::string runtime = s->dir_ + "/pulse";
    std::error_code ec;
    std::filesystem::create_directories(s->dir_ + "/home", ec);
    std::filesystem::create_directories(runtime, ec);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
    s->socket_ = runtime + "/native";
    {
      std::ofstream conf(s->dir_ + "/client.conf");
      conf << "autospawn = no\n";
    }

    std::vector<std::string> serverEnv;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("PULSE_", 0) != 0 && entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
          entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) {
        serverEnv.push_back(entry);
      }
    }
    for (const std::string& v :
         {"HOME=" + s->dir_ + "/home", "XDG_RUNTIME_DIR=" + runtime, "PULSE_RUNTIME_PATH=" + runtime,
          "PULSE_STATE_PATH=" + runtime, std::string("DBUS_SESSION_BUS_ADDRESS=disabled:")}) {
      serverEnv.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : serverEnv) envp.push_back(v.data());
    envp.push_back(nullptr);

    s->pid_ = d::spawn({"pulseaudio", "--daemonize=no", "--system=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
                        "--realtime=no", "--high-priority=no", "--disallow-exit", "--log-target=stderr", "-L",
                        "module-native-protocol-unix socket=" + s->socket_ + " auth-anonymous=1", "-L",
                        std::string("module-null-sink sink_name=") + kSink + " format=float32le rate=48000 channels=2"},
                       envp.data(), s->serverLog());
    if (s->pid_ < 0) {
      *error = "cannot spawn pulseaudio";
      return nullptr;
    }

    s->env_ = std::make_unique<ScopedEnvVars>(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"PULSE_SERVER", "unix:" + s->socket_},
        {"PULSE_RUNTIME_PATH", runtime},
        {"PULSE_COOKIE", runtime + "/cookie"},
        {"PULSE_CLIENTCONFIG", s->dir_ + "/client.conf"}});

    const auto deadline = d::Clock::now() + std::chrono::seconds(10);
    while (!d::socketAnswers(s->socket_)) {
      int status = 0;
      if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
        s->pid_ = -1;
        *error = "pulseaudio exited: " + d::readFile(s->serverLog());
        return nullptr;
      }
      if (d::Clock::now() >= deadline) {
        *error = "pulseaudio did not open its socket: " + d::readFile(s->serverLog());
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (s->pactl({"set-default-sink", kSink}) != 0) {
      *error = "pactl set-default-sink failed: " + d::readFile(s->toolLog());
      return nullptr;
    }
    return s;
  }

  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  ~PulseServer() {
    env_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      pulse_server_detail::reap(pid_, std::chrono::seconds(3));
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::string& directory() const { return dir_; }
  const std::string& socketPath() const { return socket_; }
  std::string serverLog() const { return dir_ + "/server.log"; }
  std::string toolLog() const { return dir_ + "/tools.log"; }

  // Runs pactl with these arguments against this server; its exit status,
  // and what it printed in *output when asked for.
  int pactl(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string outFile = dir_ + "/pactl.out";
    const pid_t pid = output != nullptr ? pulse_server_detail::spawn(argv, environ, outFile, true) : spawnClient(argv);
    const int status = pid < 0 ? -1 : pulse_server_detail::reap(pid, std::chrono::seconds(10));
    if (output != nullptr) *output = pulse_server_detail::readFile(outFile);
    return status;
  }

  // The index of the loaded module whose arguments contain `text`, or -1.
  int moduleIndex(const std::string& text) {
    std::string list;
    if (pactl({"list", "short", "modules"}, &list) != 0) return -1;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos) return std::atoi(line.c_str());
    }
    return -1;
  }

  // Starts a client tool (paplay, say) against this server without waiting;
  // its pid, or -1. Reap it with waitClient().
  pid_t spawnClient(const std::vector<std::string>& argv) {
    return pulse_server_detail::spawn(argv, environ, toolLog());
  }
  static int waitClient(pid_t pid, std::chrono::milliseconds timeout) {
    return pulse_server_detail::reap(pid, timeout);
  }

  // Ends the server with `signal` and reaps it; false when it was not running.
  bool terminate(int signal) {
    if (pid_ <= 0 || ::kill(pid_, signal) != 0) return false;
    pulse_server_detail::reap(pid_, std::chrono::seconds(3));
    pid_ = -1;
    return true;
  }

 private:
  PulseServer() = default;

  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
  std::unique_ptr<ScopedEnvVars> env_;
};

}  // namespace vesk::backend
