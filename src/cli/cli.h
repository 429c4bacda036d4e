#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/extensions.h"
#include "base/process_io.h"
#include "exec/runtime.h"
#include "platform/platform.h"

namespace vesk::cli {

inline constexpr std::string_view kUsageLine =
    "usage: vesk-capture list | stream <display|window> <id> <w> <h> <fps> <audio:0|1>\n";

// The stream command's operands as the command body receives them.
struct StreamArguments {
  std::string kind;  // passed unchanged
  std::uint64_t id = 0;
  std::int64_t maxW = 1280;
  std::int64_t maxH = 720;
  std::int64_t fps = 30;
  bool audio = false;

  bool operator==(const StreamArguments&) const = default;
};

struct ListInvocation {
  bool operator==(const ListInvocation&) const = default;
};
struct UsageInvocation {
  bool operator==(const UsageInvocation&) const = default;
};
using Invocation = std::variant<UsageInvocation, ListInvocation, StreamArguments>;

// Chooses the command from the argument vector (element 0, the program name,
// is never looked at). Pure: prints nothing.
Invocation parseArguments(int argc, const char* const* argv);

// Radix-10 numbers: an optional single sign, then one or more ASCII digits,
// nothing else; none when the text is not a number or leaves the range.
std::optional<std::int64_t> parseSigned(std::string_view text);
// As parseSigned over the unsigned range; "-" followed only by zeros is 0.
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

// The two command bodies, injected so that dispatch is tested on its own.
struct CommandBodies {
  std::function<asio::awaitable<void>()> runList;
  std::function<asio::awaitable<void>(const StreamArguments&)> runStream;
};

// The main task: runs on the main context, awaits the chosen body on the
// coroutine pool, then back on the main context ends the process with status
// 0 (standard output flushed). A usage error writes the usage line to
// standard error and ends with status 2.
asio::awaitable<void> dispatch(int argc, const char* const* argv, const CommandBodies& bodies, exec::Runtime& runtime,
                               base::ProcessIO& io);

// The program's entry: the main thread serves the main context for the life of
// the process; every path ends in io.exit. `extensions`: what the environment
// asked for, read by the caller.
struct VeskCaptureCLI {
  static int main(int argc, const char* const* argv, platform::Platform& platform, base::ProcessIO& io,
                  const base::Extensions& extensions = {});
};

}  // namespace vesk::cli
