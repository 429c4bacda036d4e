#pragma once

#include <cstdint>
#include <string>

#include "base/audio_selection.h"

namespace vesk::base {

// The thumbnail box of `list` when none is asked for.
inline constexpr std::int64_t kDefaultThumbnailWidth = 320;
inline constexpr std::int64_t kDefaultThumbnailHeight = 180;

// What the host asked for through the tool's VESK_CAPTURE_... environment
// variables, read once at start-up. The defaults give a host that sets none
// exactly the tool's documented output, byte for byte.
struct Extensions {
  // VESK_CAPTURE_TIMESTAMPS=1: every packet follows a timestamp packet.
  bool timestamps = false;
  // VESK_CAPTURE_THUMBNAILS=0: list without grabbing any image.
  bool thumbnails = true;
  // VESK_CAPTURE_THUMBNAIL_SIZE=<w>x<h>: the box thumbnails are fitted into.
  std::int64_t thumbnailWidth = kDefaultThumbnailWidth;
  std::int64_t thumbnailHeight = kDefaultThumbnailHeight;
  // VESK_CAPTURE_AUDIO=system|exclude:<pids>|only:<pids>: which of the
  // user's audio a stream with audio records.
  AudioSelection audio;
  // Empty when every variable was understood; otherwise what is wrong with
  // which variable. Commands refuse to run with it rather than ignore it.
  std::string error;
};

}  // namespace vesk::base
