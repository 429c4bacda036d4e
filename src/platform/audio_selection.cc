#include "platform/audio_selection.h"

#include <limits>
#include <optional>

namespace vesk::platform {

namespace {

constexpr std::string_view kExpected = "expected system, exclude:<pid>[,<pid>...] or only:<pid>[,<pid>...]";

// Quoted for an error message, cut short so that a huge value stays readable.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  out += text.substr(0, kShown);
  if (text.size() > kShown) out += "...";
  out += "\"";
  return out;
}

std::optional<std::int64_t> parseProcessId(std::string_view text) {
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

base::Expected<AudioSelection, std::string> parseAudioSelection(std::string_view text) {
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
    return base::unexpected("unknown value " + quoted(text) + " (" + std::string(kExpected) + ")");
  }
  if (list.empty())
    return base::unexpected("no process id after " + quoted(text) + " (" + std::string(kExpected) + ")");
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const auto pid = parseProcessId(item);
    if (!pid) {
      return base::unexpected("bad process id " + quoted(item) + " in " + quoted(text) +
                              " (a process id is a number from 1 to 2147483647)");
    }
    selection.processes.push_back(*pid);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return selection;
}

}  // namespace vesk::platform
