#pragma once

// A compositor that only announces globals: wl_shm and a wl_output, plus
// globals of the given interface names, which a client can see in the
// registry but should not bind (they have no requests or events here).
// Enough for what decides from the registry alone whether a compositor can
// serve captures. Runs on a thread of its own in this process; its socket is
// in a private folder (path()).

#include <memory>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_interface;

namespace vesk::backend {

class GlobalsCompositor {
 public:
  explicit GlobalsCompositor(const std::vector<std::string>& interfaces);
  GlobalsCompositor(const GlobalsCompositor&) = delete;
  GlobalsCompositor& operator=(const GlobalsCompositor&) = delete;
  ~GlobalsCompositor();

  // The socket's absolute path (a client's display name), empty when it
  // could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<wl_interface>> interfaces_;  // the globals point at them
  wl_display* display_ = nullptr;
  std::thread thread_;
};

}  // namespace vesk::backend
