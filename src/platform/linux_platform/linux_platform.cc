// The composition root of the Linux backend: capture through a wlroots
// Wayland compositor, GNOME's own screen casts, the ScreenCast portal or X11,
// chosen at run time
// (see backend_choice.h), PulseAudio for the audio of every one of them,
// TurboJPEG for encoding. The process environment is
// read here, once, and only the variables of session_environment.h.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gnome/mutter_probe.h"
#include "platform/jpeg/turbojpeg_codecs.h"
#include "platform/linux_platform/backend_choice.h"
#include "platform/linux_platform/session_environment.h"
#include "platform/platform.h"
#include "platform/portal/portal_probe.h"
#include "platform/pulse/pulse_audio_source.h"
#include "platform/runtime_libraries/runtime_library.h"
#include "platform/screencast/screencast_service.h"
#include "platform/wayland/compositor_probe.h"
#include "platform/wayland/wayland_capture_service.h"
#include "platform/wayland_client/client_log.h"
#include "platform/x11/x11_capture_service.h"

namespace vesk::platform {

namespace {

// How long the choice waits for a named compositor, and for the session bus,
// to answer.
constexpr std::chrono::milliseconds kProbeTimeout{1500};
constexpr std::chrono::milliseconds kBusProbeTimeout{1000};

// The one read of the environment; nothing when the variable is not set.
std::optional<std::string> setVariable(SessionVariableName name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// Empty when not set.
std::string environment(SessionVariableName name) { return setVariable(name).value_or(std::string()); }

// The X server and its authority file, as xcb finds them.
x11::ServerAddress x11Server() {
  x11::ServerAddress s;
  s.display = environment("DISPLAY");
  if (std::optional<std::string> file = setVariable("XAUTHORITY")) {
    s.authorityFile = std::move(*file);
  } else if (std::optional<std::string> home = setVariable("HOME")) {
    s.authorityFile = *home + "/.Xauthority";
  }
  return s;
}

// The compositor and sway's socket, as libwayland and sway's clients find
// them.
wayland::WaylandSettings waylandSettings() {
  wayland::WaylandSettings s;
  s.compositor.display = environment("WAYLAND_DISPLAY");
  s.compositor.runtimeDirectory = environment("XDG_RUNTIME_DIR");
  if (std::optional<std::string> handed = setVariable("WAYLAND_SOCKET")) {
    s.compositor.handedSocket = std::make_shared<wayland_client::HandedSocket>(std::move(*handed));
  }
  s.swaySocket = environment("SWAYSOCK");
  return s;
}

// The session's bus and PipeWire daemon, as their own clients find them.
screencast::SessionAddresses sessionAddresses() {
  screencast::SessionAddresses a;
  a.busAddress = environment("DBUS_SESSION_BUS_ADDRESS");
  std::string remote = environment("PIPEWIRE_REMOTE");
  if (remote.empty()) remote = "pipewire-0";
  a.pipewireSocket = remote.front() == '/' ? remote : environment("XDG_RUNTIME_DIR") + "/" + remote;
  // The user's state folder, for the portal's restore tokens.
  std::string state = environment("XDG_STATE_HOME");
  if (state.empty() || state.front() != '/') {
    const std::string home = environment("HOME");
    state = home.empty() || home.front() != '/' ? std::string() : home + "/.local/state";
  }
  if (!state.empty()) a.stateDirectory = state + "/vesk-capture";
  return a;
}

// The libraries a candidate needs are loaded right before its probe, so that
// a desktop without them runs on X11 and a missing one is the candidate's
// reason ("GNOME: libpipewire-0.3.so.0: cannot open shared object file: ...").
std::optional<std::string> loadWaylandClient() {
  if (std::optional<std::string> error = runtime_libraries::load(runtime_libraries::Library::waylandClient)) {
    return error;
  }
  // Standard error carries status lines only: what libwayland has to say
  // goes into the errors instead.
  wayland_client::routeClientLog();
  return std::nullopt;
}

std::optional<std::string> loadScreenCastLibraries() {
  for (runtime_libraries::Library library : {runtime_libraries::Library::pipewire, runtime_libraries::Library::gio}) {
    if (std::optional<std::string> error = runtime_libraries::load(library)) return error;
  }
  return std::nullopt;
}

}  // namespace

// Cheap: nothing connects here. Without WAYLAND_DISPLAY the X11 service
// serves directly, with no choice in between; with it, the choice waits for
// the first use: a wlroots compositor, else GNOME's screen casts, else the
// ScreenCast portal, else X11 (XWayland or $DISPLAY).
Platform makePlatform() {
  auto codecs = std::make_shared<jpeg::TurboJpegCodecs>();
  const auto audio = std::make_shared<const pulse::PulseAudioSource>();
  const x11::ServerAddress x11 = x11Server();
  const wayland::WaylandSettings wayland = waylandSettings();
  if (wayland.compositor.display.empty()) {
    return {std::make_shared<x11::X11CaptureService>(x11, audio), std::move(codecs)};
  }
  const screencast::SessionAddresses session = sessionAddresses();
  std::vector<ChoosingCaptureService::Candidate> candidates;
  candidates.push_back({"wlroots",
                        [wayland]() -> std::optional<std::string> {
                          if (std::optional<std::string> error = loadWaylandClient()) return "wlroots: " + *error;
                          const auto p = wayland::probeCompositor(wayland.compositor, kProbeTimeout);
                          if (p.verdict == wayland::CompositorProbe::Verdict::usable) return std::nullopt;
                          return p.reason;
                        },
                        [wayland, audio] { return std::make_shared<wayland::WaylandCaptureService>(wayland, audio); }});
  // Without a session bus neither GNOME nor the portal is present: nothing
  // to load, nothing to tell.
  candidates.push_back({"GNOME",
                        [session]() -> std::optional<std::string> {
                          if (std::optional<std::string> error =
                                  session.busAddress.empty() ? std::nullopt : loadScreenCastLibraries()) {
                            return "GNOME: " + *error;
                          }
                          return gnome::probeMutter(session.busAddress, kBusProbeTimeout);
                        },
                        [session, audio] {
                          return std::make_shared<screencast::ScreenCastService>(
                              session, screencast::ScreenCastService::Mode::mutter, audio);
                        }});
  candidates.push_back({"the ScreenCast portal",
                        [session]() -> std::optional<std::string> {
                          if (std::optional<std::string> error =
                                  session.busAddress.empty() ? std::nullopt : loadScreenCastLibraries()) {
                            return "the ScreenCast portal: " + *error;
                          }
                          return portal::probePortal(session.busAddress, kBusProbeTimeout);
                        },
                        [session, audio] {
                          return std::make_shared<screencast::ScreenCastService>(
                              session, screencast::ScreenCastService::Mode::portal, audio);
                        }});
  // On a Wayland session the X server left is Xwayland (or one elsewhere):
  // Xwayland's screen never shows a Wayland window, so its displays are
  // withheld rather than captured black.
  auto capture = std::make_shared<ChoosingCaptureService>(
      std::move(candidates),
      [x11, audio] {
        return std::make_shared<x11::X11CaptureService>(x11, audio, x11::X11CaptureService::XwaylandScreens::withheld);
      },
      "X11");
  return {std::move(capture), std::move(codecs)};
}

}  // namespace vesk::platform
