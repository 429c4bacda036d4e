#include "platform/pulse/process_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace vesk::platform::pulse {

namespace {

// Far deeper than any real process tree; only a looping chain gets there.
constexpr int kMaxDepth = 4096;

}  // namespace

std::optional<std::int64_t> parentProcess(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // comm is at most 16 bytes, so the start of the entry holds everything up
  // to the parent.
  char buffer[512];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  return parentInStat(std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::optional<std::int64_t> parentInStat(std::string_view text) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
  // the fields after it start at the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);  // " S 1234 ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  std::int64_t parent = 0;
  std::size_t digits = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    parent = parent * 10 + (c - '0');
    if (++digits > 10) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return parent;
}

bool descendsFromAny(std::int64_t pid, std::span<const std::int64_t> roots, const ParentOf& parentOf) {
  const auto named = [&](std::int64_t p) { return std::find(roots.begin(), roots.end(), p) != roots.end(); };
  for (int step = 0; step < kMaxDepth && pid > 0; ++step) {
    if (named(pid)) return true;
    if (pid == 1) return false;
    const auto parent = parentOf(pid);
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace vesk::platform::pulse
