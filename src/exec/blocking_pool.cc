#include "exec/blocking_pool.h"

namespace vesk::exec {

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    t.join();
  }
}

void BlockingPool::submit(Priority priority, std::function<void()> job) {
  std::thread t([priority, job = std::move(job)] {
    applyToCurrentThread(priority);
    job();
  });
  std::lock_guard lock(mutex_);
  threads_.push_back(std::move(t));
}

}  // namespace vesk::exec
