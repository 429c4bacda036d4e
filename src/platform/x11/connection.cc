#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/x11/x11_types.h"

namespace vesk::platform::x11 {
namespace {

Error failure(std::string text) { return Error{std::move(text)}; }

// Closes a socket descriptor when it goes out of scope.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connected stream socket to the server of `host`/`display` the way xcb
// reaches it (Linux abstract socket, then the socket file; TCP for a host
// name), or -1.
int connectSocket(const std::string& host, int display) {
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    for (bool abstract : {true, false}) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::size_t offset = abstract ? 1 : 0;
      if (path.size() + offset >= sizeof addr.sun_path) return -1;
      std::memcpy(addr.sun_path + offset, path.data(), path.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
      ::close(fd);
    }
    return -1;
  }
  std::string name = host;
  if (const auto slash = name.find('/'); slash != std::string::npos) name = name.substr(slash + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), std::to_string(6000 + display).c_str(), &hints, &found) != 0) return -1;
  int result = -1;
  for (addrinfo* a = found; a != nullptr && result < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      result = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return result;
}

enum class Probe { unreachable, refused, accepted };

// xcb reports a refused connection setup and an unreachable server with the
// same code, so ask the server directly: connect and send a setup request
// without credentials. A server that answers "failed" or "authenticate"
// controls access and did not let us in.
Probe probeServer(const std::string& displayName) {
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(displayName.c_str(), &host, &display, nullptr) == 0) return Probe::unreachable;
  const std::string hostName = host != nullptr ? host : "";
  std::free(host);
  const SocketFd fd(connectSocket(hostName, display));
  if (fd.get() < 0) return Probe::unreachable;

  // Byte order 'l', protocol 11.0, no authorisation name or data.
  const std::array<std::uint8_t, 12> setup{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (::send(fd.get(), setup.data(), setup.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(setup.size())) {
    return Probe::refused;  // it accepted the socket and then hung up on us
  }
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return Probe::unreachable;
  std::uint8_t status = 0;
  const ssize_t n = ::recv(fd.get(), &status, 1, 0);
  if (n <= 0) return Probe::refused;
  return status == 1 ? Probe::accepted : Probe::refused;
}

Error describe(int code, const std::string& name, int screenNumber) {
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      return failure("cannot open display: invalid display name \"" + name + "\"");
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return failure("X server " + name + " has no screen " + std::to_string(screenNumber));
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return failure("cannot connect to X server " + name + ": out of memory");
    case XCB_CONN_ERROR:
      if (probeServer(name) == Probe::refused) {
        return failure("X server " + name + " refused the connection: permission denied (authorization)");
      }
      return failure("cannot connect to X server " + name);
    default:
      return failure("cannot connect to X server " + name + " (xcb error " + std::to_string(code) + ")");
  }
}

}  // namespace

Result<Connection> Connection::open(const char* displayName) {
  std::string name;
  if (displayName != nullptr && *displayName != '\0') {
    name = displayName;
  } else if (const char* env = std::getenv("DISPLAY"); env != nullptr && *env != '\0') {
    name = env;
  } else {
    return base::unexpected(failure("cannot open display: DISPLAY is not set"));
  }

  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(name.c_str(), &screenNumber);
  if (const int code = xcb_connection_has_error(c); code != 0) {
    xcb_disconnect(c);
    return base::unexpected(describe(code, name, screenNumber));
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem <= 0) {
    xcb_disconnect(c);
    return base::unexpected(describe(XCB_CONN_CLOSED_INVALID_SCREEN, name, screenNumber));
  }
  return Connection(c, screenNumber, it.data);
}

Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      screenNumber_(other.screenNumber_),
      screen_(std::exchange(other.screen_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) xcb_disconnect(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    screenNumber_ = other.screenNumber_;
    screen_ = std::exchange(other.screen_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

bool Connection::broken() const { return conn_ == nullptr || xcb_connection_has_error(conn_) != 0; }

}  // namespace vesk::platform::x11
