#include "stream/stop_latch.h"

#include <unistd.h>

#include <cerrno>

#include "exec/one_shot.h"
#include "exec/priority.h"

namespace vesk::stream {

StopLatch::StopLatch() : stopSemaphore_(std::make_shared<std::binary_semaphore>(0)) {}

void StopLatch::requestStop() {
  bool wasStopped;
  std::function<void()> then;
  {
    std::lock_guard lock(stopLock_);
    wasStopped = stopped_;
    stopped_ = true;
    if (!wasStopped) then.swap(onStop_);
  }
  // Signalled outside the lock, and by the first caller only, so the count
  // never exceeds the binary semaphore's maximum.
  if (wasStopped) return;
  if (then) then();
  stopSemaphore_->release();
}

void StopLatch::onStop(std::function<void()> then) {
  std::lock_guard lock(stopLock_);
  if (!stopped_) onStop_.swap(then);
}

std::function<void()> StopLatch::requestStopCallback() {
  return [self = shared_from_this()] { self->requestStop(); };
}

asio::awaitable<void> StopLatch::waitForStop(exec::BlockingPool& pool) {
  // The job holds only the semaphore and the continuation, not the latch, and
  // blocks a thread of its own; the coroutine is resumed on its own executor.
  auto start = [semaphore = stopSemaphore_, &pool](exec::OneShot<bool> resume) {
    pool.submit(exec::Priority::defaultPriority, [semaphore, resume] {
      semaphore->acquire();
      resume(true);
    });
  };
  co_await exec::awaitCompletion<bool>(start);
}

void watchStandardInput(int fd, const std::function<void()>& requestStop) {
  for (;;) {
    unsigned char byte;
    const ssize_t r = ::read(fd, &byte, 1);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    break;  // end of file, or an error that will not go away
  }
  if (requestStop) requestStop();
}

}  // namespace vesk::stream
