#pragma once

#include <asio/awaitable.hpp>

#include "command/command_env.h"

namespace vesk::list {

// The body of `list`: prints exactly one JSON line on env.io.out and returns
// normally whatever happened; failures are reported inside the line.
asio::awaitable<void> runList(const command::CommandEnv& env);

}  // namespace vesk::list
