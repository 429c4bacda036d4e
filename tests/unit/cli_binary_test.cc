// The built vesk-capture executable on the paths that need no capture
// service: every unrecognised command line ends with the usage line and
// status 2, whatever the display environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"
#include "cli/cli.h"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;

using base::UniqueFd;

// The build puts the unit tests in <build>/tests and the program in
// <build>/src.
fs::path programPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path().parent_path() / "src" / "vesk-capture";
}

struct Outcome {
  int status = -1;  // the exit status, or -1 when it did not exit
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// How the program's standard output is given to it.
enum class Output {
  collected,   // a pipe this test reads to the end
  readerGone,  // a pipe whose read end is closed before the program starts
};

// Runs the program with an empty environment (so no display is named) and
// standard input at /dev/null, and collects both output streams. The program
// starts with every signal at its default action and none blocked, whatever
// this test process ignores or blocks.
Outcome runProgram(const fs::path& program, const std::vector<std::string>& args, Output output = Output::collected) {
  Outcome outcome;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return outcome;
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (output == Output::readerGone) outRead.reset();
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return outcome;
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  std::vector<std::string> argvStorage{program.string()};
  argvStorage.insert(argvStorage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argvStorage) argv.push_back(s.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argvStorage[0].c_str(), &actions, &attributes, argv.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  outWrite.reset();
  errWrite.reset();
  if (spawned != 0) return outcome;

  // Both pipes at once, so that a chatty child cannot block on either.
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int remaining = 2;
  if (!outRead) {
    fds[0].fd = -1;
    --remaining;
  }
  while (remaining > 0) {
    if (::poll(fds, 2, 10'000) <= 0) break;  // a hung child fails the test below
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --remaining;
      }
    }
  }
  if (remaining > 0) ::kill(pid, SIGKILL);
  int raw = 0;
  if (::waitpid(pid, &raw, 0) == pid) {
    if (WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) outcome.signal = WTERMSIG(raw);
  }
  return outcome;
}

TEST(CliBinaryTest, UnrecognisedCommandLinesGetTheUsageLineAndStatusTwo) {
  const fs::path program = programPath();
  if (!fs::exists(program)) GTEST_SKIP() << "no program at " << program << " (build the vesk-capture target)";
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"LIST"}, {"list "}, {"stream", "display", "1", "1280", "720", "30"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("no arguments") : "'" + args.front() + "'");
    const Outcome o = runProgram(program, args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, std::string(kUsageLine));
    EXPECT_EQ(o.out, "");
  }
}

// The list line goes to a pipe nobody reads any more: the write fails, and
// the program still exits 0 instead of dying of SIGPIPE.
TEST(CliBinaryTest, ListIntoAPipeWhoseReaderIsGoneStillExitsZero) {
  const fs::path program = programPath();
  if (!fs::exists(program)) GTEST_SKIP() << "no program at " << program << " (build the vesk-capture target)";
  const Outcome o = runProgram(program, {"list"}, Output::readerGone);
  EXPECT_EQ(o.signal, 0) << "killed by " << strsignal(o.signal);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace vesk::cli
