#pragma once

#include <asio/awaitable.hpp>
#include <type_traits>

#include "exec/blocking_pool.h"
#include "exec/one_shot.h"
#include "exec/priority.h"

namespace vesk::exec {

// Runs `call` (which blocks: it connects, joins a thread, waits for a
// writer) as a job on `pool` and resumes the calling coroutine on its own
// executor with what it returned, so that no coroutine thread waits
// meanwhile. `call` must be a named callable (an lvalue), copied into the
// job; see awaitCompletion for why.
template <class Call>
asio::awaitable<std::invoke_result_t<Call&>> callBlocking(BlockingPool& pool, Priority priority, Call& call) {
  using T = std::invoke_result_t<Call&>;
  auto start = [&pool, priority, call](OneShot<T> done) {
    pool.submit(priority, [call, done]() mutable { done(call()); });
  };
  co_return co_await awaitCompletion<T>(start);
}

template <class Call>
requires(!std::is_lvalue_reference_v<Call>) asio::awaitable<std::invoke_result_t<Call&>> callBlocking(BlockingPool&,
                                                                                                      Priority, Call&&)
= delete;  // pass a named callable

}  // namespace vesk::exec
