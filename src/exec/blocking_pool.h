#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "exec/priority.h"

namespace vesk::exec {

// The global work pool for jobs that block (the standard-input watcher, the
// stop wait). Every job gets a thread of its own, so a blocked job never holds
// up another job or a coroutine. Kept apart from the coroutine pool for the
// same reason.
//
// The threads are detached: the process exits while a job may still block
// (the watcher in read(2) on an input that never ends), so nothing could join
// it, and a finished thread left joinable would hold its stack until exit.
class BlockingPool {
 public:
  BlockingPool();
  // Waits for every job to end (and for what each job held to be destroyed):
  // only tests destroy a pool (the process exits without destroying it), and
  // they end their jobs first.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Starts the job at once on a new thread at the given priority. Nothing
  // waits for it or cancels it.
  void submit(Priority priority, std::function<void()> job);

 private:
  // Shared with every job's thread, which may still be on its way out when
  // the pool is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;  // guarded by mutex
    void jobEnded();
  };
  std::shared_ptr<State> state_;
};

}  // namespace vesk::exec
