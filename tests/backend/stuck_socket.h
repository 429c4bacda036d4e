#pragma once

// A Unix socket that never accepts: it listens with a queue of one, which is
// filled at once, so that every further connect finds it full. A compositor
// that has stopped answering looks like this from outside.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vesk::backend {

class StuckSocket {
 public:
  StuckSocket() {
    char dir[] = "/tmp/vesk-stuck-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    path_ = dir_ + "/stuck.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0) {
      return;
    }
    // Queue connections until the queue takes no more.
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        full_ = true;
        break;
      }
      fillers_.push_back(fd);
    }
  }
  StuckSocket(const StuckSocket&) = delete;
  StuckSocket& operator=(const StuckSocket&) = delete;
  ~StuckSocket() {
    release();
    for (int fd : fillers_) ::close(fd);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  // True once every connect would wait.
  bool full() const { return full_; }
  const std::string& path() const { return path_; }
  // Closes the listener: a connect still blocked on it fails then, so a test
  // whose code under test hangs can end.
  void release() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  bool full_ = false;
  std::vector<int> fillers_;
};

}  // namespace vesk::backend
