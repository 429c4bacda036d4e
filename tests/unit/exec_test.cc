#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "exec/blocking_pool.h"
#include "exec/one_shot.h"
#include "exec/runtime.h"
#include "exec/serial_queue.h"
#include "exec/task_group.h"

namespace vesk::exec {
namespace {

using namespace std::chrono_literals;

template <class T>
T runOnPool(Runtime& rt, asio::awaitable<T> body) {
  auto f = asio::co_spawn(rt.pool(), std::move(body), asio::use_future);
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

// Threads that complete continuations from outside the pool. Joined before
// the runtime goes (declare after it): a thread may still be inside its post
// to the pool when the awaiting coroutine has already resumed.
class ForeignThreads {
 public:
  ~ForeignThreads() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  template <class F>
  void run(F f) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(f));
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

TEST(OneShotTest, CompletionFromForeignThreadResumesOnThePool) {
  Runtime rt(2);
  std::thread::id foreign;
  auto body = [&]() -> asio::awaitable<std::pair<int, bool>> {
    auto start = [&](OneShot<int> done) {
      std::thread t([&foreign, done] {
        foreign = std::this_thread::get_id();
        done(42);
      });
      t.join();
    };
    int v = co_await awaitCompletion<int>(start);
    const bool onForeign = std::this_thread::get_id() == foreign;
    const bool onPool = rt.pool().running_in_this_thread();
    co_return std::pair{v, onPool && !onForeign};
  };
  auto [value, resumedOnPool] = runOnPool(rt, body());
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(resumedOnPool);
}

TEST(OneShotTest, SecondCompletionDoesNotResumeAgain) {
  Runtime rt(2);
  std::atomic<int> resumes{0};
  auto body = [&]() -> asio::awaitable<int> {
    auto start = [](OneShot<int> done) {
      done(1);
      done(2);  // ignored
      std::thread([done] { done(3); }).join();
    };
    int v = co_await awaitCompletion<int>(start);
    ++resumes;
    co_return v;
  };
  EXPECT_EQ(runOnPool(rt, body()), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resumes.load(), 1);
}

TEST(BlockingPoolTest, BlockedJobDoesNotStallCoroutines) {
  Runtime rt(1);  // a single coroutine thread: any blocking of it would show
  std::promise<void> release;
  auto released = release.get_future().share();
  rt.blocking().submit(Priority::utility, [released] { released.wait(); });
  auto body = []() -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 100; ++i) {
      auto start = [i](OneShot<int> d) { d(i); };
      sum += co_await awaitCompletion<int>(start);
    }
    co_return sum;
  };
  EXPECT_EQ(runOnPool(rt, body()), 4950);
  release.set_value();
}

// The pool's threads are detached; its end still waits for every job, and
// for what each job held (here a capture that takes its time to go), however
// long the jobs take.
TEST(BlockingPoolTest, DestroyingThePoolWaitsForEveryJobAndWhatItHeld) {
  std::atomic<int> ended{0};
  std::atomic<int> released{0};
  struct SlowToRelease {
    std::atomic<int>* released;
    ~SlowToRelease() {
      std::this_thread::sleep_for(100ms);
      ++*released;
    }
  };
  {
    BlockingPool pool;
    for (const auto delay : {0ms, 50ms, 150ms}) {
      auto held = std::make_shared<SlowToRelease>(&released);
      pool.submit(Priority::utility, [delay, held = std::move(held), &ended] {
        std::this_thread::sleep_for(delay);
        ++ended;
      });
    }
  }
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(released.load(), 3) << "a job's captures outlived the pool";
}

TEST(TaskGroupTest, ReturnsEveryResultInCompletionOrder) {
  Runtime rt(4);
  ForeignThreads foreign;
  auto child = [&foreign](int i, std::chrono::milliseconds delay) -> asio::awaitable<int> {
    auto start = [&foreign, delay](OneShot<int> d) {
      foreign.run([d, delay] {
        std::this_thread::sleep_for(delay);
        d(0);
      });
    };
    co_await awaitCompletion<int>(start);
    co_return i;
  };
  auto body = [&]() -> asio::awaitable<std::vector<int>> {
    TaskGroup<int> group(rt.pool());
    // Later children finish first.
    for (int i = 0; i < 5; ++i) group.spawn(child(i, std::chrono::milliseconds(200 - 40 * i)));
    std::vector<int> order;
    while (auto r = co_await group.next()) order.push_back(*r);
    co_return order;
  };
  EXPECT_EQ(runOnPool(rt, body()), (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(TaskGroupTest, EmptyGroupEndsAtOnce) {
  Runtime rt(2);
  auto body = [&]() -> asio::awaitable<bool> {
    TaskGroup<int> group(rt.pool());
    auto r = co_await group.next();
    co_return r.has_value();
  };
  EXPECT_FALSE(runOnPool(rt, body()));
}

TEST(SerialQueueTest, RunsJobsOneAtATimeInOrder) {
  SerialQueue q("vesk.test", Priority::userInteractive);
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  for (int i = 0; i < 200; ++i) {
    q.post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      EXPECT_TRUE(q.isCurrent());
      seen.push_back(i);
      running.fetch_sub(1);
      if (i == 199) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(q.isCurrent());
}

}  // namespace
}  // namespace vesk::exec

namespace vesk::exec {
namespace {

// The captures of a callback must be released exactly once, also when the
// completion arrives on another thread and the await is in a loop (a lambda
// temporary inside the co_await fails this under g++ 12).
TEST(OneShotTest, CallbackCapturesReleasedOnce) {
  Runtime rt(4);
  ForeignThreads foreign;
  auto token = std::make_shared<int>(7);
  auto body = [&]() -> asio::awaitable<long> {
    for (int i = 0; i < 200; ++i) {
      auto start = [&foreign, token](OneShot<int> done) {
        const int value = *token;
        foreign.run([done, value] { done(value); });
      };
      int v = co_await awaitCompletion<int>(start);
      if (v != 7) co_return -1;
    }
    co_return token.use_count();
  };
  EXPECT_EQ(runOnPool(rt, body()), 1);  // only the test's own reference is left
}

}  // namespace
}  // namespace vesk::exec
