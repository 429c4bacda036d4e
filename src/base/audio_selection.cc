/*
 * Turns the text form of an audio choice into an AudioSelection or an error phrase. The prefix
 * fixes the mode, then a loop cuts the list at each comma and checks every piece as a process id,
 * stopping at the first bad one.
 */
#include "base/audio_selection.h"

#include <limits>
#include <optional>

namespace vesk::base {

namespace {

std::optional<std::int64_t> parseProcessId(std::string_view text) {
  // Ten digits are enough for 2147483647 and keep the sum at or below 9999999999, so it cannot
  // overflow 64 bits before the range check.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return value;
}

}  // namespace

Expected<AudioSelection, std::string> parseAudioSelection(std::string_view text) {
  if (text == "system") return AudioSelection{};
  AudioSelection selection;
  std::string_view list;
  if (text.starts_with("exclude:")) {
    selection.mode = AudioSelection::Mode::exclude;
    list = text.substr(8);
  } else if (text.starts_with("only:")) {
    selection.mode = AudioSelection::Mode::only;
    list = text.substr(5);
  } else {
    return unexpected(std::string("is not system, exclude:<pid>[,<pid>...] or only:<pid>[,<pid>...]"));
  }
  if (list.empty()) return unexpected(std::string("names no process id"));
  for (int entry = 1;; ++entry) {
    const std::size_t comma = list.find(',');
    const auto pid = parseProcessId(list.substr(0, comma));
    if (!pid) {
      return unexpected("has a process id that is not a number from 1 to 2147483647 (entry " + std::to_string(entry) +
                        ")");
    }
    selection.processes.push_back(*pid);
    if (comma == std::string_view::npos) break;
    // After a trailing comma the list is empty but the loop still runs again, so "only:5," fails
    // at entry 2.
    list.remove_prefix(comma + 1);
  }
  return selection;
}

}  // namespace vesk::base
