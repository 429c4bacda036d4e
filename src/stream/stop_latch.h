#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>

#include "exec/blocking_pool.h"

namespace vesk::stream {

// Turns every reason to end a running stream into one event that happens
// once, whoever asks first, and lets the stream command wait for it without
// holding a coroutine thread. Shared by reference counting.
class StopLatch : public std::enable_shared_from_this<StopLatch> {
 public:
  StopLatch();

  // Any thread, any time, any number of times; only the first call signals.
  void requestStop();

  // requestStop as a callback bound to this latch (holding it).
  std::function<void()> requestStopCallback();

  // Calls `then` once at the first requestStop, on that caller's thread
  // after the latch's lock is released. It must not block (callers include
  // the output queues). A later call replaces a callback not called yet;
  // null clears it. When a stop was requested already, `then` is dropped
  // uncalled.
  void onStop(std::function<void()> then);

  // Returns once a stop has been requested (also when it was requested before
  // the call). The blocking wait runs as a job on `pool`, never on a thread
  // that runs coroutines. Called once per latch.
  asio::awaitable<void> waitForStop(exec::BlockingPool& pool);

 private:
  std::mutex stopLock_;
  bool stopped_ = false;          // guarded by stopLock_
  std::function<void()> onStop_;  // guarded by stopLock_
  std::shared_ptr<std::binary_semaphore> stopSemaphore_;
};

// The standard-input watcher: reads fd one byte per read(2) until end of file
// or an error other than EINTR, then calls requestStop once. Blocks; run it
// on the blocking pool.
void watchStandardInput(int fd, const std::function<void()>& requestStop);

}  // namespace vesk::stream
