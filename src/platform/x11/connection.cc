#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "platform/x11/x11_types.h"

namespace vesk::platform::x11 {
namespace {

Error failure(std::string text) { return Error{std::move(text)}; }

// A connected stream socket to the server of `host`/`display` the way xcb
// reaches it (Linux abstract socket, then the socket file; TCP for a host
// name), or none.
base::UniqueFd connectSocket(const std::string& host, int display) {
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    for (bool abstract : {true, false}) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::size_t offset = abstract ? 1 : 0;
      if (path.size() + offset >= sizeof addr.sun_path) return {};
      std::memcpy(addr.sun_path + offset, path.data(), path.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
      base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd) return {};
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
    }
    return {};
  }
  std::string name = host;
  if (const auto slash = name.find('/'); slash != std::string::npos) name = name.substr(slash + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), std::to_string(6000 + display).c_str(), &hints, &found) != 0) return {};
  base::UniqueFd result;
  for (addrinfo* a = found; a != nullptr && !result; a = a->ai_next) {
    base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd && ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) result = std::move(fd);
  }
  ::freeaddrinfo(found);
  return result;
}

// --- The credentials xcb would send ---

constexpr std::uint16_t kFamilyInternet = 0;
constexpr std::uint16_t kFamilyInternet6 = 6;
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
constexpr std::string_view kMitCookie = "MIT-MAGIC-COOKIE-1";
constexpr std::string_view kXdmAuth = "XDM-AUTHORIZATION-1";

struct AuthEntry {
  std::uint16_t family = 0;
  std::string address, number, name, data;
};

// The entries of an authority file (none for an empty path).
std::vector<AuthEntry> readAuthority(const std::string& path) {
  std::vector<AuthEntry> entries;
  if (path.empty()) return entries;
  // Plain reads: the file is small, and a first file stream would set up
  // the C++ locale machinery, which costs more than the reading.
  std::string bytes;
  if (const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::size_t at = 0;
  auto read16 = [&](std::uint16_t& v) {
    if (at + 2 > bytes.size()) return false;
    v = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                   static_cast<unsigned char>(bytes[at + 1]));
    at += 2;
    return true;
  };
  auto readString = [&](std::string& s) {
    std::uint16_t n = 0;
    if (!read16(n) || at + n > bytes.size()) return false;
    s = bytes.substr(at, n);
    at += n;
    return true;
  };
  for (;;) {
    AuthEntry e;
    if (!read16(e.family) || !readString(e.address) || !readString(e.number) || !readString(e.name) ||
        !readString(e.data)) {
      break;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

enum class Credentials { none, cookie, unknown };

// Picks the entry xcb would pick for this socket: the first one matching the
// peer's family and address (or wild) and the display number (or any), the
// XDM kind preferred over the cookie.
Credentials credentialsFor(int fd, int display, const std::string& authorityFile, AuthEntry* chosen) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return Credentials::unknown;
  std::uint16_t family = kFamilyLocal;
  std::string address;
  if (peer.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      address.assign(reinterpret_cast<const char*>(&a6) + 12, 4);
      if (address != std::string("\x7F\0\0\x01", 4)) family = kFamilyInternet;
    } else if (!IN6_IS_ADDR_LOOPBACK(&a6)) {
      address.assign(reinterpret_cast<const char*>(&a6), sizeof a6);
      family = kFamilyInternet6;
    }
  } else if (peer.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    address.assign(reinterpret_cast<const char*>(&a4), sizeof a4);
    if (a4.s_addr != htonl(INADDR_LOOPBACK)) family = kFamilyInternet;
  } else if (peer.ss_family != AF_UNIX) {
    return Credentials::unknown;
  }
  if (family == kFamilyLocal) {
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) != 0) return Credentials::unknown;
    address = host.data();
  }
  const std::string number = std::to_string(display);
  for (auto& e : readAuthority(authorityFile)) {
    const bool hostMatches = e.family == kFamilyWild || (e.family == family && e.address == address);
    const bool numberMatches = e.number.empty() || e.number == number;
    if (!hostMatches || !numberMatches) continue;
    if (e.name == kXdmAuth) return Credentials::unknown;  // computed per connection; leave it to xcb
    if (e.name == kMitCookie && chosen->name.empty()) *chosen = e;
  }
  return chosen->name.empty() ? Credentials::none : Credentials::cookie;
}

enum class Verdict { unreachable, refused, accepted, unknown };

// A verdict, the credentials presented, and the probe's socket: kept open
// until xcb has connected, so that a server which resets when its last
// client leaves does not do so in between.
struct Probe {
  Verdict verdict = Verdict::unknown;
  base::UniqueFd socket;
  Credentials credentials = Credentials::unknown;
  AuthEntry auth;  // the cookie, when credentials is cookie
};

// Asks the server whether it would let this process in, with the credentials
// xcb would present. xcb reports a refused setup with the same code as an
// unreachable server, and writes the server's reason to standard error, so
// a refusal is best found before xcb tries.
Probe probeServer(const ServerAddress& server) {
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(server.display.c_str(), &host, &display, nullptr) == 0) return {};
  const std::string hostName = host != nullptr ? host : "";
  std::free(host);
  Probe probe;
  probe.socket = connectSocket(hostName, display);
  const base::UniqueFd& fd = probe.socket;
  if (fd.get() < 0) {
    probe.verdict = Verdict::unreachable;
    return probe;
  }
  probe.credentials = credentialsFor(fd.get(), display, server.authorityFile, &probe.auth);
  if (probe.credentials == Credentials::unknown) return probe;
  const AuthEntry& auth = probe.auth;

  // Byte order 'l' (least significant first), protocol 11.0, then the
  // credentials' name and data, each padded to four bytes.
  std::string setup{'l', 0, 11, 0, 0, 0};
  auto put16 = [&](std::size_t v) {
    setup.push_back(static_cast<char>(v & 0xFF));
    setup.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto padded = [](std::string s) {
    s.resize((s.size() + 3) / 4 * 4, '\0');
    return s;
  };
  put16(auth.name.size());
  put16(auth.data.size());
  setup.append(2, '\0');
  setup += padded(auth.name) + padded(auth.data);
  if (::send(fd.get(), setup.data(), setup.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(setup.size())) {
    return probe;
  }
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return probe;
  std::uint8_t status = 0;
  if (::recv(fd.get(), &status, 1, 0) != 1) return probe;
  // 0: failed, 2: further authentication wanted; either way not let in.
  probe.verdict = status == 1 ? Verdict::accepted : Verdict::refused;
  return probe;
}

Error refused(const std::string& name) {
  return failure("X server " + name + " refused the connection: permission denied (authorization)");
}

Error describe(int code, const ServerAddress& server, int screenNumber) {
  const std::string& name = server.display;
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      return failure("cannot open display: invalid display name \"" + name + "\"");
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return failure("X server " + name + " has no screen " + std::to_string(screenNumber));
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return failure("cannot connect to X server " + name + ": out of memory");
    case XCB_CONN_ERROR:
      if (probeServer(server).verdict == Verdict::refused) return refused(name);
      return failure("cannot connect to X server " + name);
    default:
      return failure("cannot connect to X server " + name + " (xcb error " + std::to_string(code) + ")");
  }
}

}  // namespace

Result<Connection> Connection::open(const ServerAddress& server) {
  // No name: $DISPLAY was not set.
  if (server.display.empty()) return base::unexpected(failure("cannot open display: DISPLAY is not set"));
  const std::string& name = server.display;
  const Probe probe = probeServer(server);
  if (probe.verdict == Verdict::refused) return base::unexpected(refused(name));

  // xcb presents the credentials the probe found in the authority file (a
  // cookie, or none); where the probe could not tell (XDM's are computed
  // per connection) xcb looks them up itself.
  xcb_auth_info_t auth{};
  xcb_auth_info_t* given = nullptr;
  if (probe.credentials != Credentials::unknown) {
    auth.namelen = static_cast<int>(probe.auth.name.size());
    auth.name = const_cast<char*>(probe.auth.name.data());
    auth.datalen = static_cast<int>(probe.auth.data.size());
    auth.data = const_cast<char*>(probe.auth.data.data());
    given = &auth;
  }
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect_to_display_with_auth_info(name.c_str(), given, &screenNumber);
  if (const int code = xcb_connection_has_error(c); code != 0) {
    xcb_disconnect(c);
    return base::unexpected(describe(code, server, screenNumber));
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem <= 0) {
    xcb_disconnect(c);
    return base::unexpected(describe(XCB_CONN_CLOSED_INVALID_SCREEN, server, screenNumber));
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
