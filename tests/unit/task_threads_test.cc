/*
 * Checks the thread pool from outside through post and destruction, using counters and results
 * that the posted tasks share with the test. A mutex and a condition variable let a test hold
 * tasks at a known point, and bounded waits turn a stuck pool into a failed check. The tests cover
 * the limit on parallel tasks, posting order with one thread, and destruction from inside a task.
 */
#include "exec/task_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::exec {
namespace {

using namespace std::chrono_literals;

TEST(TaskThreadsTest, RunsNoMoreTasksAtOnceThanItHasThreads) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, most = 0, finished = 0;
  bool release = false;
  {
    TaskThreads pool(3);
    for (int i = 0; i < 9; ++i) {
      pool.post([&] {
        std::unique_lock lock(mutex);
        // Incremented inside the call, so the peak includes this task.
        most = std::max(most, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        --running;
        ++finished;
        changed.notify_all();
      });
    }
    // Taken after posting. The waits below release the mutex while they sleep, which is what lets
    // the tasks change the counters.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return running == 3; }));
    // Nothing more starts while the three block.
    EXPECT_FALSE(changed.wait_for(lock, 50ms, [&] { return running > 3; }));
    // Set with the mutex held, so no task can miss it between testing its predicate and going to
    // sleep. The six tasks still queued then find it true and pass straight through.
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return finished == 9; }));
  }
  EXPECT_EQ(most, 3);
}

TEST(TaskThreadsTest, OneThreadKeepsPostingOrderAndTheDestructorRunsWhatIsQueued) {
  std::vector<int> order;
  std::mutex mutex;
  {
    TaskThreads pool(1);
    // Keeps the single thread busy while the fifty tasks are posted, so the destructor meets a
    // full queue.
    pool.post([] { std::this_thread::sleep_for(20ms); });
    for (int i = 0; i < 50; ++i) {
      pool.post([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      });
    }
  }  // destroyed while most tasks still wait
  // Read without the mutex: the pool and its thread are gone by now.
  ASSERT_EQ(order.size(), 50u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(TaskThreadsTest, MayBeDestroyedByItsOwnTask) {
  auto pool = std::make_unique<TaskThreads>(2);
  // Shared with the task's closure, so the promise does not depend on this frame alone when the
  // task sets it after destroying the pool.
  auto destroyed = std::make_shared<std::promise<void>>();
  auto future = destroyed->get_future();
  pool->post([&pool, destroyed] {
    pool.reset();
    destroyed->set_value();
  });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pool, nullptr);
}

}  // namespace
}  // namespace vesk::exec
