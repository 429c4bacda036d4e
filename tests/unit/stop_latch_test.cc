#include "stream/stop_latch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "exec/runtime.h"

namespace vesk::stream {
namespace {

using namespace std::chrono_literals;

// Polls a condition that another thread makes true; false after the timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Coroutine bodies are functions, not lambdas: the frame keeps its parameters,
// whereas a lambda temporary's captures would be gone before the body runs.
asio::awaitable<void> waitAndCount(StopLatch& latch, exec::BlockingPool& pool, std::atomic<int>& resumes) {
  co_await latch.waitForStop(pool);
  ++resumes;
}

// True when the wait resumed on the coroutine pool.
asio::awaitable<bool> waitAndReportThread(StopLatch& latch, exec::Runtime& rt) {
  co_await latch.waitForStop(rt.blocking());
  co_return rt.pool().running_in_this_thread();
}

asio::awaitable<int> seven() { co_return 7; }

std::future<void> spawnWait(exec::Runtime& rt, StopLatch& latch, std::atomic<int>& resumes) {
  return asio::co_spawn(rt.pool(), waitAndCount(latch, rt.blocking(), resumes), asio::use_future);
}

TEST(StopLatchTest, StopRequestedBeforeTheWaitReturnsAtOnce) {
  exec::Runtime rt(2);
  auto latch = std::make_shared<StopLatch>();
  latch->requestStop();
  std::atomic<int> resumes{0};
  auto done = spawnWait(rt, *latch, resumes);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(resumes, 1);
}

TEST(StopLatchTest, ManySimultaneousRequestsResumeTheWaiterOnce) {
  exec::Runtime rt(2);
  auto latch = std::make_shared<StopLatch>();
  std::atomic<int> resumes{0};
  auto done = spawnWait(rt, *latch, resumes);

  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, stop = latch->requestStopCallback()] {
      go.arrive_and_wait();
      for (int i = 0; i < 100; ++i) stop();
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  latch->requestStop();
  EXPECT_EQ(resumes, 1);
}

// However many requests there are, the latch releases its wait once: a
// second wait after them is not released (a latch that signalled on every
// request would let it through at once).
TEST(StopLatchTest, ManyRequestsReleaseOneWaitAndNotASecond) {
  exec::Runtime rt(2);
  auto latch = std::make_shared<StopLatch>();
  std::atomic<int> resumes{0};
  auto first = spawnWait(rt, *latch, resumes);
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, stop = latch->requestStopCallback()] {
      go.arrive_and_wait();
      for (int i = 0; i < 100; ++i) stop();
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(resumes, 1);

  // The second wait should never end, so it runs on a runtime that is never
  // destroyed (destroying it would wait for the wait); its threads last until
  // the test process ends.
  static exec::Runtime* const abandoned = new exec::Runtime(1);
  static std::atomic<int> secondResumes;
  secondResumes = 0;
  auto second =
      asio::co_spawn(abandoned->pool(), waitAndCount(*latch, abandoned->blocking(), secondResumes), asio::use_future);
  latch->requestStop();
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "a second wait was released";
  EXPECT_EQ(secondResumes, 0);
  EXPECT_EQ(resumes, 1);
}

TEST(StopLatchTest, WaitHoldsNoCoroutineThreadAndReturnsOnlyAfterTheStop) {
  // One coroutine thread: if the wait blocked it, nothing else could run.
  exec::Runtime rt(1);
  auto latch = std::make_shared<StopLatch>();
  auto waiter = asio::co_spawn(rt.pool(), waitAndReportThread(*latch, rt), asio::use_future);
  auto other = asio::co_spawn(rt.pool(), seven(), asio::use_future);
  const auto otherStatus = other.wait_for(5s);
  // No stop yet: the waiter stays suspended.
  const auto earlyStatus = waiter.wait_for(100ms);
  // Stop before checking, so that a wait that does hold the thread is still
  // released and the runtime can be torn down.
  latch->requestStop();
  const auto finalStatus = waiter.wait_for(5s);

  ASSERT_EQ(otherStatus, std::future_status::ready) << "the wait holds the only coroutine thread";
  EXPECT_EQ(other.get(), 7);
  EXPECT_EQ(earlyStatus, std::future_status::timeout);
  ASSERT_EQ(finalStatus, std::future_status::ready);
  EXPECT_TRUE(waiter.get()) << "resumed off the coroutine pool";
}

TEST(StopLatchTest, CallbackKeepsTheLatchAlive) {
  auto latch = std::make_shared<StopLatch>();
  std::weak_ptr<StopLatch> watch = latch;
  auto stop = latch->requestStopCallback();
  latch.reset();
  EXPECT_FALSE(watch.expired());
  stop();
  stop = nullptr;
  EXPECT_TRUE(watch.expired());
}

// The stop's callback runs once, at the first request, before the waiter
// is released; a newer one replaces an older; one given after the stop is
// dropped uncalled (the stop has happened; nothing waits on it any more).
TEST(StopLatchTest, OnStopRunsOnceAtTheFirstRequestAndNotAfterIt) {
  exec::Runtime rt(1);
  StopLatch latch;
  std::atomic<int> older{0};
  std::atomic<int> newer{0};
  std::atomic<int> resumes{0};
  std::atomic<int> newerBeforeResume{-1};
  latch.onStop([&] { ++older; });
  latch.onStop([&] {
    newerBeforeResume = resumes.load();
    ++newer;
  });
  auto done = spawnWait(rt, latch, resumes);
  latch.requestStop();
  latch.requestStop();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(older, 0);
  EXPECT_EQ(newer, 1);
  EXPECT_EQ(newerBeforeResume, 0);
  std::atomic<int> late{0};
  latch.onStop([&] { ++late; });
  latch.requestStop();
  EXPECT_EQ(late, 0);
  EXPECT_EQ(newer, 1);
}

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    if (read_ >= 0) close(read_);
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int readEnd() const { return read_; }
  int writeEnd() const { return write_; }
  void closeWrite() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }
  // Bytes written but not yet read.
  int pending() const {
    int n = -1;
    ioctl(read_, FIONREAD, &n);
    return n;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

bool writeBytes(int fd, std::size_t n) {
  const std::string bytes(n, 'x');
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(n);
}

TEST(WatchStandardInputTest, BytesAreIgnoredAndEndOfFileStopsOnce) {
  Pipe pipe;
  ASSERT_GE(pipe.readEnd(), 0);
  std::atomic<int> stops{0};
  std::thread watcher([&] { watchStandardInput(pipe.readEnd(), [&] { ++stops; }); });

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(writeBytes(pipe.writeEnd(), 100));
    ASSERT_TRUE(eventually([&] { return pipe.pending() == 0; }));
  }
  EXPECT_EQ(stops, 0);

  pipe.closeWrite();
  watcher.join();
  EXPECT_EQ(stops, 1);
}

TEST(WatchStandardInputTest, UnreadableInputStopsAtOnce) {
  int closed[2];
  ASSERT_EQ(pipe(closed), 0);
  close(closed[0]);
  close(closed[1]);
  const int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  struct Case {
    std::string name;
    int fd;
  };
  const Case cases[] = {{"not a descriptor", -1}, {"closed", closed[0]}, {"a directory", directory}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int stops = 0;
    watchStandardInput(c.fd, [&] { ++stops; });
    EXPECT_EQ(stops, 1);
  }
  close(directory);
}

std::atomic<int> signalsHandled{0};
void countSignal(int) { ++signalsHandled; }

// The scheduler state of a thread of this process ('S' while blocked in read).
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(WatchStandardInputTest, InterruptedReadIsRetried) {
  // No SA_RESTART: a signal makes the blocked read fail with EINTR.
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe;
  ASSERT_GE(pipe.readEnd(), 0);
  std::atomic<int> stops{0};
  std::atomic<pid_t> tid{0};
  std::thread watcher([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    watchStandardInput(pipe.readEnd(), [&] { ++stops; });
  });
  ASSERT_TRUE(eventually([&] { return tid != 0; }));

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(eventually([&] { return threadState(tid) == 'S'; }));
    const int before = signalsHandled;
    ASSERT_EQ(pthread_kill(watcher.native_handle(), SIGUSR1), 0);
    ASSERT_TRUE(eventually([&] { return signalsHandled > before; }));
    // Still watching: a byte is read and ignored.
    ASSERT_TRUE(writeBytes(pipe.writeEnd(), 1));
    ASSERT_TRUE(eventually([&] { return pipe.pending() == 0; }));
    EXPECT_EQ(stops, 0);
  }

  pipe.closeWrite();
  watcher.join();
  EXPECT_EQ(stops, 1);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace vesk::stream
