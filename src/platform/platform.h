#pragma once

#include <memory>

#include "platform/capture_service.h"
#include "platform/media_codecs.h"

namespace vesk::platform {

// The two services of one backend.
struct Platform {
  std::shared_ptr<CaptureService> capture;
  std::shared_ptr<MediaCodecs> codecs;
};

// The backend chosen at configure time. Cheap: connections to the display and
// audio servers are made when first needed, not here.
Platform makePlatform();

}  // namespace vesk::platform
