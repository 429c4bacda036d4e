#include "exec/blocking_pool.h"

#include <thread>
#include <utility>

namespace vesk::exec {

void BlockingPool::State::jobEnded() {
  {
    std::lock_guard lock(mutex);
    --running;
  }
  ended.notify_all();
}

BlockingPool::BlockingPool() : state_(std::make_shared<State>()) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->running == 0; });
}

void BlockingPool::submit(Priority priority, std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  auto run = [state = state_, priority, job = std::move(job)]() mutable {
    applyToCurrentThread(priority);
    job();
    job = nullptr;  // what the job held goes before the pool hears it ended
    state->jobEnded();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (...) {
    state_->jobEnded();  // no thread: the job never runs
    throw;
  }
}

}  // namespace vesk::exec
