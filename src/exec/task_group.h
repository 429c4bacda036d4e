#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "exec/one_shot.h"

namespace vesk::exec {

// Children that run concurrently on an executor; their results are taken one
// at a time in the order in which the children finish. Only the owning task
// calls next(); children may finish on any thread.
template <class T>
class TaskGroup {
 public:
  template <class Executor>
  explicit TaskGroup(Executor executor) : executor_(executor), state_(std::make_shared<State>()) {}

  // Starts the child at once.
  void spawn(asio::awaitable<T> child) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->pending;
    }
    asio::co_spawn(executor_, std::move(child), [state = state_](std::exception_ptr error, T value) {
      State::finish(state, error ? std::nullopt : std::optional<T>(std::move(value)));
    });
  }

  // The result of the next child to finish, or none when every child's result
  // has been taken. A child that ended by an exception yields no result.
  asio::awaitable<std::optional<T>> next() {
    for (;;) {
      auto take = [state = state_](OneShot<Next> done) {
        std::unique_lock lock(state->mutex);
        if (!state->ready.empty()) {
          Next n{std::move(state->ready.front()), false};
          state->ready.pop_front();
          lock.unlock();
          done(std::move(n));
        } else if (state->pending == 0) {
          lock.unlock();
          done(Next{std::nullopt, true});
        } else {
          state->waiter.emplace(std::move(done));
        }
      };
      Next r = co_await awaitCompletion<Next>(take);
      if (r.value) co_return std::move(r.value);
      if (r.finished) co_return std::nullopt;
    }
  }

 private:
  struct Next {
    std::optional<T> value;
    bool finished;  // no child is left
  };
  struct State {
    std::mutex mutex;
    std::deque<T> ready;
    std::size_t pending = 0;
    std::optional<OneShot<Next>> waiter;

    static void finish(const std::shared_ptr<State>& s, std::optional<T> value) {
      std::unique_lock lock(s->mutex);
      --s->pending;
      if (value) s->ready.push_back(std::move(*value));
      if (!s->waiter) return;
      auto waiter = std::move(*s->waiter);
      s->waiter.reset();
      std::optional<Next> n;
      if (!s->ready.empty()) {
        n = Next{std::move(s->ready.front()), false};
        s->ready.pop_front();
      } else if (s->pending == 0) {
        n = Next{std::nullopt, true};
      } else {
        // A child ended without a result while others still run: wait on.
        s->waiter.emplace(std::move(waiter));
        return;
      }
      lock.unlock();
      waiter(std::move(*n));
    }
  };

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace vesk::exec
