// The Linux backend: X11 for capture, TurboJPEG for encoding.
#include <memory>

#include "platform/jpeg/turbojpeg_codecs.h"
#include "platform/platform.h"
#include "platform/x11/x11_capture_service.h"

namespace vesk::platform {

// Cheap: the service connects to the X server when first asked for content.
Platform makePlatform() {
  return {std::make_shared<x11::X11CaptureService>(), std::make_shared<jpeg::TurboJpegCodecs>()};
}

}  // namespace vesk::platform
