#pragma once

// Which process a playing stream belongs to, through the system's process
// tree.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::platform::pulse {

// The parent of a process (the fourth field of /proc/<pid>/stat), or none
// when the process is gone or its entry cannot be read.
std::optional<std::int64_t> parentProcess(std::int64_t pid);

// The parent named in the start of a /proc/<pid>/stat entry ("pid (comm)
// state ppid ..."), or none when it is not in that form.
std::optional<std::int64_t> parentInStat(std::string_view stat);

using ParentOf = std::function<std::optional<std::int64_t>(std::int64_t)>;

// Whether `pid` is one of `roots` or a descendant of one: its chain of
// parents through parentOf reaches one. The walk ends at a process without a
// parent, at pid 1 (which adopts orphans, so it is an ancestor of everything
// and counts only when named itself) and after a bounded number of steps
// (a chain that loops, as a racing process table may show).
bool descendsFromAny(std::int64_t pid, std::span<const std::int64_t> roots, const ParentOf& parentOf);

}  // namespace vesk::platform::pulse
