#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::exec {

// Runs posted tasks on up to maxThreads threads of its own, started when
// first needed, in posting order. The destructor lets the queued tasks run,
// then joins the threads; when it runs on one of them (a task dropped the last
// owner), that thread is left to finish by itself. Tasks must therefore not
// refer to the owner of the pool.
class TaskThreads {
 public:
  explicit TaskThreads(std::size_t maxThreads);
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  ~TaskThreads();

  // Queues the task; it runs on one of the pool's threads.
  void post(std::function<void()> task);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  const std::size_t maxThreads_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;  // guarded by state_->mutex
};

}  // namespace vesk::exec
