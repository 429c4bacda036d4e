/*
 * Turns the text of a handed-over socket into a descriptor that a single caller receives, with a
 * lock and a flag deciding which one.
 */
#include "platform/wayland_client/compositor_address.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vesk::platform::wayland_client {

Result<int> HandedSocket::take() {
  const std::lock_guard lock(mutex_);
  if (taken_) return -1;
  // Read as libwayland reads it: a decimal descriptor number, nothing else.
  const int saved = errno;
  errno = 0;
  char* end = nullptr;
  const long fd = std::strtol(value_.c_str(), &end, 10);
  // Empty text leaves end at the start and "7x" leaves it on the x, so both are refused; errno
  // catches a number too large for long.
  const bool number = errno == 0 && end != value_.c_str() && *end == '\0' && fd >= 0 && fd <= INT_MAX;
  errno = saved;
  if (!number) return base::unexpected(Error{"WAYLAND_SOCKET is not usable"});
  const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
  if (flags == -1 && errno == EBADF) return base::unexpected(Error{std::strerror(EBADF)});
  if (flags != -1) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  taken_ = true;
  return static_cast<int>(fd);
}

}  // namespace vesk::platform::wayland_client
