/*
 * Runs a throwaway Xvfb for tests, with openbox on top when asked. Starting goes in a fixed order:
 * temporary directory, cookie file, server process, display number read back through a pipe, then
 * the window manager. Each process gets a log in that directory, and the error texts point to it.
 * Readiness is observed from outside, by polling the server over short-lived xcb connections that
 * carry the cookie. The XServer object holds both pids and the directory, so a start that fails
 * halfway is undone by its destructor. ScopedEnv at the end is independent of the rest.
 */
#include "x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

extern char** environ;

namespace vesk::backend {
namespace {

using namespace std::chrono_literals;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Negative means nothing to close, so reset() may be called early and the destructor then does
  // nothing.
  int fd_;
};

// The environment of this process with some variables replaced.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" is part of the prefix compared, so an override of HOME drops "HOME=/root" but keeps
    // "HOMEDIR=/x".
    for (const auto& [name, value] : overrides) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// Builds the null-terminated array that exec-style calls expect. The pointers lead into the
// strings themselves, so the vector passed in must stay alive and unchanged while the result is in
// use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Starts argv[0] from PATH with stdin from /dev/null, stdout and stderr
// appended to logFile and, when fd3 >= 0, that descriptor as fd 3.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& logFile, int fd3,
            std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so fd 1 is already the log here. Duplicating
  // it, rather than opening the file twice, makes both streams share one open file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself instead of setting errno, which is why rc goes to
  // strerror below. The child gets envp, while the program is looked up in this process's PATH.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// Stops and reaps a child, waiting about 2 s (200 polls of 10 ms) before SIGKILL. The pid is taken
// by reference and set to -1, so a second call, such as the destructor's after
// stopWindowManager(), does nothing and cannot signal a number the system has since reused.
void terminate(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Give it a moment to exit cleanly, then insist.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Writes an authorisation file with one cookie that matches every display
// (family "wild", no display number), so it can be written before the server
// has chosen its number.
bool writeAuthFile(const std::string& path, const std::string& cookie) {
  std::string data;
  // Lengths and the family are written high byte first, whatever this machine's byte order: the 18
  // characters of the protocol name give the bytes 00 12.
  auto put16 = [&](std::size_t v) {
    data.push_back(static_cast<char>((v >> 8) & 0xFF));
    data.push_back(static_cast<char>(v & 0xFF));
  };
  auto putString = [&](const std::string& s) {
    put16(s.size());
    data += s;
  };
  put16(0xFFFF);  // FamilyWild
  putString("");  // address
  putString("");  // display number
  putString("MIT-MAGIC-COOKIE-1");
  putString(cookie);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// A connection authorised with the server's own cookie, whatever XAUTHORITY says.
xcb_connection_t* connectWithCookie(const std::string& display, const std::string& cookie) {
  std::string name = "MIT-MAGIC-COOKIE-1";
  std::string data = cookie;
  // The struct only points at the two local strings, which therefore have to live until the
  // connect call below has returned.
  xcb_auth_info_t auth{static_cast<int>(name.size()), name.data(), static_cast<int>(data.size()), data.data()};
  return xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
}

// The window the root's _NET_SUPPORTING_WM_CHECK names while a window
// manager runs and redirects the root's children, or XCB_NONE.
xcb_window_t supportingWmCheck(xcb_connection_t* c) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const char* atomName = "_NET_SUPPORTING_WM_CHECK";
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(atomName)), atomName),
                            nullptr),
      &std::free);
  if (!atom) return XCB_NONE;
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> prop(
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr), &std::free);
  // One window id is 32 bits, so a length other than 4 means the property is absent or is not of
  // type WINDOW.
  if (!prop || xcb_get_property_value_length(prop.get()) != 4) return XCB_NONE;
  const xcb_window_t check = *static_cast<const xcb_window_t*>(xcb_get_property_value(prop.get()));
  // The property outlives a window manager that exits; only a live window counts.
  xcb_generic_error_t* err = nullptr;
  // The id may belong to a window that is already destroyed. Passing &err makes that error come
  // back here, where it is freed, and leaves attrs null.
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attrs(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, check), &err), &std::free);
  std::free(err);
  if (!attrs) return XCB_NONE;
  // Announced; managing only once it has taken substructure redirection on
  // the root (a window mapped before that is never managed).
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> rootAttrs(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr), &std::free);
  // all_event_masks combines what all clients have selected on the root, so the redirection shows
  // up although another client asked for it.
  const bool redirected = rootAttrs && (rootAttrs->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT) != 0;
  return redirected ? check : XCB_NONE;
}

// Polls until managed() is `wanted`; false after a few seconds.
bool waitForWindowManager(const std::string& display, const std::string& cookie, bool wanted) {
  // Each wait uses its own connection and closes it again. The loop tests for a connection error
  // before every query, because a failed connection has no setup data for supportingWmCheck() to
  // read. With 500 rounds of 10 ms, the limit is about 5 s plus the round trips.
  xcb_connection_t* c = connectWithCookie(display, cookie);
  bool reached = false;
  for (int i = 0; i < 500 && !reached && xcb_connection_has_error(c) == 0; ++i) {
    reached = (supportingWmCheck(c) != XCB_NONE) == wanted;
    if (!reached) std::this_thread::sleep_for(10ms);
  }
  xcb_disconnect(c);
  return reached;
}

// Maps a scratch window until the window manager has taken it over (set
// WM_STATE on it): openbox announces itself before it handles map requests,
// and drops those that come in between.
bool waitUntilManaging(const std::string& display, const std::string& cookie) {
  xcb_connection_t* c = connectWithCookie(display, cookie);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  bool managed = false;
  if (xcb_connection_has_error(c) == 0) {
    const char* name = "WM_STATE";
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> wmState(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 8, 8, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    for (int attempt = 0; attempt < 50 && !managed && wmState; ++attempt) {
      // Mapping a window that is already mapped does nothing, so it is unmapped first to produce a
      // fresh map request. On the first attempt the unmap has no effect. Each attempt then watches
      // for about 200 ms, and 50 attempts make about 10 s.
      xcb_unmap_window(c, w);
      xcb_map_window(c, w);
      for (int i = 0; i < 20 && !managed; ++i) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> prop(
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, wmState->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 2),
                                   nullptr),
            &std::free);
        // A property that does not exist is still answered with a reply, whose type is None.
        // Waiting for this reply also flushes the map request queued above.
        managed = prop && prop->type != XCB_ATOM_NONE;
        if (!managed) std::this_thread::sleep_for(10ms);
      }
    }
    xcb_destroy_window(c, w);
  }
  xcb_disconnect(c);
  return managed;
}

}  // namespace

std::unique_ptr<XServer> XServer::start(const XServerOptions& options, std::string* error) {
  // From here on each early return destroys this object, and its destructor stops whatever was
  // started and removes the directory. dir_ is set only once mkdtemp has succeeded, so a failure
  // there leaves nothing to remove.
  std::unique_ptr<XServer> server(new XServer());
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-xserver-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  server->dir_ = pattern;
  server->authFile_ = server->dir_ + "/Xauthority";

  std::random_device random;
  server->cookie_.resize(16);
  for (auto& byte : server->cookie_) byte = static_cast<char>(random() & 0xFF);
  // Has to come before the spawn, since the server is given this file on its command line.
  if (!writeAuthFile(server->authFile_, server->cookie_)) {
    *error = "cannot write " + server->authFile_;
    return nullptr;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  Fd readEnd(fds[0]);
  // dup2 onto the same number keeps close-on-exec, so keep the write end off 3.
  Fd writeEnd(fds[1] == 3 ? ::fcntl(fds[1], F_DUPFD_CLOEXEC, 4) : fds[1]);
  if (fds[1] == 3) ::close(3);

  // Without -noreset the server would reset itself whenever its last client disconnects, which the
  // short probing connections here could cause.
  std::vector<std::string> argv{"Xvfb",
                                "-displayfd",
                                "3",
                                "-screen",
                                "0",
                                std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
                                "-nolisten",
                                "tcp",
                                "-noreset",
                                "-auth",
                                server->authFile_};
  for (const auto& name : options.disabledExtensions) {
    argv.push_back("-extension");
    argv.push_back(name);
  }
  server->xvfb_ = spawn(argv, environmentWith({}), server->dir_ + "/xvfb.log", writeEnd.get(), error);
  // The child has its own copy by now. Were this one kept open, a server that dies early would
  // never produce end of file on the pipe, and the loop below would run its full 10 s.
  writeEnd.reset();
  if (server->xvfb_ < 0) return nullptr;

  std::string number;
  pollfd p{readEnd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The number may arrive in pieces, so it is complete only with its newline. Polling in 100 ms
  // slices lets the deadline be checked even when nothing comes.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16];
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  if (const auto nl = number.find('\n'); nl == std::string::npos || nl == 0) {
    *error = "Xvfb did not report a display number (see " + server->dir_ + "/xvfb.log)";
    return nullptr;
  } else {
    // Cuts off the newline: "99\n" has it at index 2 and becomes "99", so the display is ":99".
    number.resize(nl);
  }
  server->display_ = ":" + number;

  if (options.windowManager && !server->startWindowManager(error)) return nullptr;
  return server;
}

bool XServer::startWindowManager(std::string* error) {
  if (windowManager_ > 0) return true;
  // Pointing HOME and the XDG directories into dir_ keeps the user's own openbox configuration out
  // of the tests, and what openbox writes there disappears with the directory.
  const auto env = environmentWith({{"DISPLAY", display_},
                                    {"XAUTHORITY", authFile_},
                                    {"HOME", dir_},
                                    {"XDG_CONFIG_HOME", dir_ + "/config"},
                                    {"XDG_CACHE_HOME", dir_ + "/cache"},
                                    {"XDG_DATA_HOME", dir_ + "/data"}});
  windowManager_ = spawn({"openbox", "--sm-disable"}, env, dir_ + "/openbox.log", -1, error);
  if (windowManager_ < 0) return false;
  // The order matters: the announcement and redirection come first, then proof that a mapped
  // window is really taken over. On failure the process is stopped and its pid cleared, so a later
  // call can try again.
  if (!waitForWindowManager(display_, cookie_, true) || !waitUntilManaging(display_, cookie_)) {
    *error = "openbox did not take over the screen (see " + dir_ + "/openbox.log)";
    terminate(windowManager_);
    return false;
  }
  return true;
}

void XServer::stopWindowManager() {
  if (windowManager_ <= 0) return;
  terminate(windowManager_);
  // The process is gone already, but the server drops its windows only when it notices the closed
  // connection.
  waitForWindowManager(display_, cookie_, false);
}

XServer::~XServer() {
  // Clients go before their server, and the directory last, because both processes keep their logs
  // in it.
  terminate(windowManager_);
  terminate(xvfb_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied into a string because the setenv or unsetenv below may invalidate the pointer from
  // getenv. An unset variable leaves previous_ empty, which the destructor tells apart from a
  // variable set to an empty value.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace vesk::backend
