#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>

namespace vesk::exec {

// The completion side of a one-shot continuation. Copyable, callable from any
// thread; the first call resumes the waiting coroutine (on that coroutine's
// own executor, never on the calling thread), every later call does nothing.
template <class T>
class OneShot {
 public:
  explicit OneShot(std::function<void(T)> resume) : state_(std::make_shared<State>(std::move(resume))) {}

  void operator()(T value) const {
    if (state_->fired.exchange(true)) return;
    auto resume = std::move(state_->resume);
    resume(std::move(value));
  }

 private:
  struct State {
    explicit State(std::function<void(T)> r) : resume(std::move(r)) {}
    std::atomic<bool> fired{false};
    std::function<void(T)> resume;
  };
  std::shared_ptr<State> state_;
};

// Suspends the calling coroutine and calls start(completion) at once; the
// coroutine resumes with the value of the first call of completion. Bridges a
// service callback that arrives once on a thread of the service's choosing.
//
// `start` must be a named callable (an lvalue), copied here:
//   auto start = [&](exec::OneShot<int> done) { service.op(done); };
//   int v = co_await exec::awaitCompletion<int>(start);
// g++ 12 destroys the captures of a lambda temporary written inside a co_await
// expression twice when the coroutine resumes on another thread, so passing a
// temporary is refused at compile time.
template <class T, class Start>
asio::awaitable<T> awaitCompletion(Start& start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [start](auto handler) mutable {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        OneShot<T> completion([shared](T value) {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, value = std::move(value)]() mutable { std::move (*shared)(std::move(value)); });
        });
        start(std::move(completion));
      },
      asio::use_awaitable);
}

template <class T, class Start>
requires(!std::is_lvalue_reference_v<Start>) asio::awaitable<T> awaitCompletion(Start&& start)
= delete;  // pass a named callable: see above

}  // namespace vesk::exec
