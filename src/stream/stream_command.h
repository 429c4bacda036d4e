#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "command/command_env.h"

namespace vesk::stream {

// The body of `stream`: sets up one capture, writes its READY line, streams
// packets until a stop is requested, stops the capture and returns. A failure
// before the READY line writes its line to env.io.err and calls env.io.exit
// with 3, 4 or 5, then returns at once.
asio::awaitable<void> runStream(const command::CommandEnv& env, std::string kind, std::uint64_t id, std::int64_t maxW,
                                std::int64_t maxH, std::int64_t fps, bool audio);

}  // namespace vesk::stream
