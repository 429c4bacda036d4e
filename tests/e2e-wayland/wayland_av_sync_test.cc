// Audio against video on Wayland (headless sway) with PipeWire, measured: a
// foot window over the whole output turns white at the instant a tone
// starts, ten times; the tool's timestamps of the first white frame and of
// the tone's onset must agree.

#include <gtest/gtest.h>

#include <string>

#include "av_sync.h"
#include "sway_desktop.h"
#include "wayland_support.h"

namespace vesk::e2e::wayland {
namespace {

constexpr int kFlashes = 10;

TEST(WaylandAvSync, SwayWithPipeWireFramesAndToneAgree) {
  Sway sway({.places = {{"vesk-flash", 0, 0, kOutputWidth, kOutputHeight}}});
  PipeWireTone pipewire(false);
  TerminalFlash flash(sway.runtimeDir() / "flash.fifo");
  sway.openWindow("vesk-flash", "flash", 0x000000, flash.command());
  flash.open();
  auto paint = [&flash](bool white) { flash.paint(white); };

  ScheduledTone tone(*pipewire.clientEnv(Env::base()).get("PULSE_SERVER"));
  Env env = pipewire.clientEnv(sway.clientEnv());
  env.set("VESK_CAPTURE_TIMESTAMPS", "1");
  CaptureStream s(streamCommand("display", 0, 640, 360, 30, true), env);
  const std::vector<FlashResult> results =
      measureSync(s, tone, paint, kFlashes, {640, 360}, "Wayland(sway)+PipeWire 30 fps");
  // The terminal and the compositor take a frame of their own (16.7 ms at
  // 60 Hz) to show the change, and the copy is made at the next frame time.
  expectInSync(results, kFlashes, 16.7 + kFrameIntervalMs);
}

}  // namespace
}  // namespace vesk::e2e::wayland
