#include "platform/wayland_client/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vesk::platform::wayland_client {

namespace {

using Clock = std::chrono::steady_clock;

// A full listen queue answers a non-blocking connect with EAGAIN at once and
// offers nothing to wait on: try again this often.
constexpr std::chrono::milliseconds kRetryInterval{5};

Error failure(int error) { return Error{std::strerror(error)}; }

Error notAccepted() { return Error{"nobody accepted the connection in time"}; }

// Waits for a connect in progress to end; 0 when it connected, else errno.
int finishConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) return errno;
    if (n <= 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

}  // namespace

Result<base::UniqueFd> connectUnixSocket(const std::string& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::unexpected(Error{"the socket path \"" + path + "\" is empty or longer than " +
                                  std::to_string(sizeof addr.sun_path - 1) + " bytes"});
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::unexpected(failure(errno));
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EINPROGRESS) {
      const int result = finishConnect(fd.get(), deadline);
      if (result == ETIMEDOUT) return base::unexpected(notAccepted());
      if (result != 0) return base::unexpected(failure(result));
      break;
    }
    if (error != EAGAIN) return base::unexpected(failure(error));
    if (Clock::now() + kRetryInterval > deadline) return base::unexpected(notAccepted());
    std::this_thread::sleep_for(kRetryInterval);
  }
  // Blocking from here on, as a socket libwayland connects itself would be.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return base::unexpected(failure(errno));
  return fd;
}

}  // namespace vesk::platform::wayland_client
