// The Linux backend: capture through a wlroots Wayland compositor or X11,
// chosen at run time (see wayland/backend_choice.h), TurboJPEG for encoding.
#include <cstdlib>
#include <memory>

#include "platform/jpeg/turbojpeg_codecs.h"
#include "platform/platform.h"
#include "platform/wayland/backend_choice.h"
#include "platform/wayland/wayland_capture_service.h"
#include "platform/x11/x11_capture_service.h"

namespace vesk::platform {

// Cheap: nothing connects here. Without WAYLAND_DISPLAY the X11 service
// serves directly, exactly as it always has; with it, the choice waits for
// the first use.
Platform makePlatform() {
  auto codecs = std::make_shared<jpeg::TurboJpegCodecs>();
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland == nullptr || *wayland == '\0') return {std::make_shared<x11::X11CaptureService>(), std::move(codecs)};
  auto capture = std::make_shared<wayland::ChoosingCaptureService>(
      [] { return std::make_shared<wayland::WaylandCaptureService>(); },
      [] { return std::make_shared<x11::X11CaptureService>(); });
  return {std::move(capture), std::move(codecs)};
}

}  // namespace vesk::platform
