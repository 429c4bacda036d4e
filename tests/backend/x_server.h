#pragma once

// A private X server for backend tests: Xvfb on a display number of its own
// choosing, with an authorisation file holding one cookie, optionally a window
// manager (openbox). Owned by one object that stops both when destroyed.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/x11_types.h"

namespace vesk::backend {

struct XServerOptions {
  int width = 1024;
  int height = 768;
  std::vector<std::string> disabledExtensions;  // passed as -extension NAME
  bool windowManager = false;                   // start openbox and wait until it manages the screen
};

// A running Xvfb (and openbox when asked for). Not copyable; the destructor
// terminates and reaps both processes and removes the temporary directory.
class XServer {
 public:
  // Starts the server; on failure, none and a reason in *error.
  static std::unique_ptr<XServer> start(const XServerOptions& options, std::string* error);

  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  ~XServer();

  // ":N", for DISPLAY or Connection::open.
  const std::string& display() const { return display_; }
  // The authorisation file holding the server's cookie, for XAUTHORITY.
  const std::string& authFile() const { return authFile_; }
  // The display with its authorisation file, for the X11 service and
  // Connection::open.
  platform::x11::ServerAddress address() const { return {display_, authFile_}; }
  // A directory that lives as long as the server, for other files of a test.
  const std::string& directory() const { return dir_; }
  // The 16 bytes of the cookie in authFile().
  const std::string& cookie() const { return cookie_; }

  // Starts openbox on this server and waits until it has announced itself on
  // the root window (true) or gives up after a few seconds (false).
  bool startWindowManager(std::string* error);
  // Stops openbox (if running) and waits until the root no longer names it.
  void stopWindowManager();

 private:
  XServer() = default;

  std::string dir_;
  std::string authFile_;
  std::string display_;
  std::string cookie_;
  pid_t xvfb_ = -1;
  pid_t windowManager_ = -1;
};

// Sets (or, with none, unsets) one environment variable for the lifetime of
// the object and restores its previous value afterwards. Tests only: the
// environment is process-wide.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace vesk::backend
