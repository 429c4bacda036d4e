#include "exec/serial_queue.h"

#include <pthread.h>

#include <asio/post.hpp>

namespace vesk::exec {

SerialQueue::SerialQueue(std::string label, Priority priority)
    : label_(std::move(label)), priority_(priority), state_(std::make_shared<State>()) {
  // Thread names are limited to 15 bytes; the label is cut to fit.
  std::string name = label_.substr(0, 15);
  thread_ = std::thread([state = state_, name, priority] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    applyToCurrentThread(priority);
    state->context.run();
  });
}

SerialQueue::~SerialQueue() {
  state_->guard.reset();
  state_->context.stop();
  // The thread keeps the state alive for as long as it runs.
  thread_.detach();
}

void SerialQueue::post(std::function<void()> job) { asio::post(state_->context, std::move(job)); }

bool SerialQueue::isCurrent() const { return state_->context.get_executor().running_in_this_thread(); }

asio::io_context::executor_type SerialQueue::executor() { return state_->context.get_executor(); }

}  // namespace vesk::exec
