// The composition root of the Linux backend: capture through a wlroots
// Wayland compositor or X11, chosen at run time (see backend_choice.h),
// TurboJPEG for encoding. The process environment is read here, once.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/jpeg/turbojpeg_codecs.h"
#include "platform/linux/backend_choice.h"
#include "platform/platform.h"
#include "platform/wayland/compositor_probe.h"
#include "platform/wayland/wayland_capture_service.h"
#include "platform/x11/x11_capture_service.h"

namespace vesk::platform {

namespace {

// How long the choice waits for a named compositor to answer.
constexpr std::chrono::milliseconds kProbeTimeout{1500};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

// Cheap: nothing connects here. Without WAYLAND_DISPLAY the X11 service
// serves directly, exactly as it always has; with it, the choice waits for
// the first use.
Platform makePlatform() {
  auto codecs = std::make_shared<jpeg::TurboJpegCodecs>();
  const std::string wayland = environment("WAYLAND_DISPLAY");
  if (wayland.empty()) return {std::make_shared<x11::X11CaptureService>(), std::move(codecs)};
  auto capture = std::make_shared<ChoosingCaptureService>(
      [wayland] { return std::make_shared<wayland::WaylandCaptureService>(wayland); },
      [] { return std::make_shared<x11::X11CaptureService>(); },
      [wayland] { return wayland::probeCompositor(wayland, kProbeTimeout); }, "X11");
  return {std::move(capture), std::move(codecs)};
}

}  // namespace vesk::platform
