#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "exec/priority.h"

namespace vesk::exec {

// The global work pool for jobs that block (the standard-input watcher, the
// stop wait). Every job gets a thread of its own, so a blocked job never holds
// up another job or a coroutine. Kept apart from the coroutine pool for the
// same reason.
class BlockingPool {
 public:
  BlockingPool() = default;
  // Waits for every job to end: only tests destroy a pool (the process exits
  // without destroying it), and they end their jobs first.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Starts the job at once on a new thread at the given priority. Nothing
  // waits for it or cancels it.
  void submit(Priority priority, std::function<void()> job);

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace vesk::exec
