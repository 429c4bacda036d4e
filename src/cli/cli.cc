/*
 * Runs one command from argument vector to exit status. The entry point builds the runtime and the
 * command bodies, starts dispatch on the main context and serves that context, while dispatch
 * awaits the chosen body on the pool.
 */
#include "cli/cli.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>

#include "command/command_env.h"
#include "list/list_command.h"
#include "stream/stream_command.h"

namespace vesk::cli {

asio::awaitable<void> dispatch(int argc, const char* const* argv, const CommandBodies& bodies, exec::Runtime& runtime,
                               base::ProcessIO& io) {
  const Invocation invocation = parseArguments(argc, argv);
  if (std::holds_alternative<UsageInvocation>(invocation)) {
    std::fputs(kUsageLine.data(), io.err);
    io.exit(2);
    // Needed because an injected exit may return: a usage invocation would otherwise reach
    // std::get below, which throws for it.
    co_return;
  }
  // co_spawn onto the pool: the body runs there, and this task resumes on the
  // main context when it returns.
  if (std::holds_alternative<ListInvocation>(invocation)) {
    co_await asio::co_spawn(runtime.pool(), bodies.runList(), asio::use_awaitable);
  } else {
    // The body gets a reference into `invocation`, which lives in this coroutine's frame and so
    // outlasts the await.
    co_await asio::co_spawn(runtime.pool(), bodies.runStream(std::get<StreamArguments>(invocation)),
                            asio::use_awaitable);
  }
  std::fflush(io.out);
  io.exit(0);
}

int VeskCaptureCLI::main(int argc, const char* const* argv, platform::Platform& platform, base::ProcessIO& io,
                         const base::Extensions& extensions) {
  exec::Runtime runtime;
  command::CommandEnv env{runtime, *platform.capture, *platform.codecs, io, extensions};
  CommandBodies bodies{
      [&env]() { return list::runList(env); },
      [&env](const StreamArguments& a) { return stream::runStream(env, a.kind, a.id, a.maxW, a.maxH, a.fps, a.audio); },
  };
  auto& main = runtime.mainContext();
  // Keeps run() from returning for lack of work, even after dispatch has finished.
  auto guard = asio::make_work_guard(main);
  asio::co_spawn(main, dispatch(argc, argv, bodies, runtime, io), asio::detached);
  // Serves the main context until an exit ends the process.
  main.run();
  return 0;
}

}  // namespace vesk::cli
