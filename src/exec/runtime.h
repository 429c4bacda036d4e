#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "exec/blocking_pool.h"

namespace vesk::exec {

using PoolExecutor = asio::thread_pool::executor_type;

// The process's execution contexts, created once by the entry point and
// passed to whatever needs them:
//  - the main context, served by the main thread for the life of the process;
//  - the coroutine pool, the shared worker threads on which command bodies run
//    and which they never block;
//  - the blocking pool, for jobs that wait in system calls.
class Runtime {
 public:
  // poolThreads 0: one per core, at least 2.
  explicit Runtime(unsigned poolThreads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& mainContext() { return main_; }
  PoolExecutor pool() { return pool_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }

 private:
  asio::io_context main_{1};
  asio::thread_pool pool_;
  BlockingPool blocking_;
};

}  // namespace vesk::exec
