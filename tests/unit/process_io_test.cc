#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/process_io.h"

namespace vesk::base {
namespace {

// Runs body in a child process (only async-signal-safe calls in it) and
// returns its exit status: 0 when every check in it held.
template <class Body>
int inChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(ReserveStandardDescriptorsTest, ClosedDescriptorsGetPlaceholdersThatFailLikeClosedOnes) {
  const int status = inChild([] {
    ::close(0);
    ::close(1);
    reserveStandardDescriptors();
    if (::fcntl(0, F_GETFD) == -1 || ::fcntl(1, F_GETFD) == -1) return 1;
    // A socket opened now must not become standard input or output.
    const int next = ::open("/dev/null", O_RDONLY);
    if (next <= 2) return 2;
    char byte;
    if (::read(0, &byte, 1) != -1 || errno != EBADF) return 3;  // stops the watcher at once
    if (::write(1, "x", 1) != -1 || errno != EBADF) return 4;   // breaks the packet writer
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(ReserveStandardDescriptorsTest, OpenDescriptorsAreLeftAlone) {
  const int status = inChild([] {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    ::dup2(fds[0], 0);
    ::dup2(fds[1], 1);
    reserveStandardDescriptors();
    if (::write(1, "y", 1) != 1) return 2;
    char byte = 0;
    if (::read(0, &byte, 1) != 1 || byte != 'y') return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vesk::base
