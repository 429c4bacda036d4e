#pragma once

// Which of the user's audio a stream with audio records.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace vesk::base {

struct AudioSelection {
  enum class Mode {
    system,   // everything the user hears: the output device as a whole
    exclude,  // everything the user hears except what `processes` and their children play
    only,     // just what `processes` and their children play
  };
  Mode mode = Mode::system;
  // Process ids, each > 0; empty exactly when the mode is system.
  std::vector<std::int64_t> processes;

  bool operator==(const AudioSelection&) const = default;
};

// The value of VESK_CAPTURE_AUDIO: "system", "exclude:<pid>[,<pid>...]" or
// "only:<pid>[,<pid>...]", where each pid is a decimal number from 1 to
// 2147483647 with no sign, spaces or empty entries. Pure. The error says what
// is wrong as a phrase that follows the quoted value ("is not ..."); it
// repeats nothing of the value itself.
Expected<AudioSelection, std::string> parseAudioSelection(std::string_view text);

}  // namespace vesk::base
