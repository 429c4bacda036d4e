#include "exec/task_threads.h"

#include <utility>

namespace vesk::exec {

TaskThreads::TaskThreads(std::size_t maxThreads)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), state_(std::make_shared<State>()) {}

TaskThreads::~TaskThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads.swap(threads_);
  }
  state_->wake.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // it holds the state and ends once the queue is empty
    } else {
      t.join();
    }
  }
}

void TaskThreads::post(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  if (state_->idle == 0 && threads_.size() < maxThreads_) {
    threads_.emplace_back([state = state_] { run(state); });
  } else {
    state_->wake.notify_one();
  }
}

void TaskThreads::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
    --state->idle;
    if (state->tasks.empty()) return;  // stopping, and nothing left to do
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task held goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace vesk::exec
