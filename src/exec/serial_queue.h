#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "exec/priority.h"

namespace vesk::exec {

// A serial work queue: jobs run one at a time, in the order posted, on one
// thread of the queue's own that carries its label as thread name and its
// priority as niceness. A queue has its own thread (rather than a strand on
// the coroutine pool) because its jobs block: encoding, and writes that wait
// for a slow reader.
class SerialQueue {
 public:
  SerialQueue(std::string label, Priority priority);
  // Stops taking jobs; jobs not yet started are dropped. A job in progress is
  // not waited for: it may be blocked in a write to a reader that stopped
  // reading, and that must never keep the process from ending.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  Priority priority() const { return priority_; }

  // Queues a job. May be called from any thread.
  void post(std::function<void()> job);

  // True when called from a job of this queue.
  bool isCurrent() const;

  asio::io_context::executor_type executor();

 private:
  struct State {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  };
  std::string label_;
  Priority priority_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vesk::exec
