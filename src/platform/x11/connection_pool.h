#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/capture_service.h"
#include "platform/x11/x11_types.h"

namespace vesk::platform::x11 {

// The X connections of a service's enumeration and still images, kept for
// the service's life instead of one per request: a request borrows an idle
// one, or opens one when none is idle, and hands it back when done, so there
// are never more connections than requests at once (each still image grabs
// over a connection of its own, so the server can serve one while another
// reads its pixels). A connection that broke (the server went, or a protocol
// error) is closed when handed back and never lent again.
class ConnectionPool {
 public:
  explicit ConnectionPool(ServerAddress server);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection that still works, else a new one; or why none can be
  // opened.
  Result<Connection> borrow();
  // Keeps the connection for the next borrower, unless it is broken or
  // `usable` is false (then it is closed).
  void giveBack(Connection connection, bool usable = true);
  // Connections waiting for a borrower.
  std::size_t idleCount();

 private:
  const ServerAddress server_;
  std::mutex mutex_;
  std::vector<Connection> idle_;  // guarded by mutex_
};

}  // namespace vesk::platform::x11
