#include "platform/x11/connection_pool.h"

#include <cstdlib>
#include <utility>

namespace vesk::platform::x11 {

ConnectionPool::ConnectionPool(ServerAddress server) : server_(std::move(server)) {}

Result<Connection> ConnectionPool::borrow() {
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      Connection connection = std::move(idle_.back());
      idle_.pop_back();
      // Reads what arrived while it was idle without waiting: a server that
      // went away meanwhile shows as the end of the stream, and marks the
      // connection broken. Nobody selects events on a lent connection, so
      // whatever else came (MappingNotify reaches every client) goes.
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection.get())) std::free(event);
      if (!connection.broken()) return connection;
    }
  }
  // Outside the lock: a slow server holds up only this borrower.
  return Connection::open(server_);
}

void ConnectionPool::giveBack(Connection connection, bool usable) {
  if (!usable || connection.broken()) return;  // closed here
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(connection));
}

std::size_t ConnectionPool::idleCount() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace vesk::platform::x11
