// Audio against video on GNOME (headless mutter, its screen cast through
// PipeWire, audio through PipeWire's pulse server), measured: a maximized
// foot window turns white at the instant a tone starts, ten times; the
// tool's timestamps of the first white frame and of the tone's onset must
// agree, as on the other desktops.

#include <gtest/gtest.h>

#include <string>

#include "av_sync.h"
#include "mutter_session.h"
#include "wayland_support.h"

namespace vesk::e2e::gnome {
namespace {

constexpr int kFlashes = 10;

TEST(GnomeAvSync, MutterWithPipeWireFramesAndToneAgree) {
  MutterSession session(Compositor::mutter, false);
  TerminalFlash flash(session.runtimeDir() / "flash.fifo");
  session.openWindow("flash", 0x000000, true, flash.command());
  flash.open();
  auto paint = [&flash](bool white) { flash.paint(white); };

  const Env env = session.clientEnv().set("VESK_CAPTURE_TIMESTAMPS", "1");
  ScheduledTone tone(*env.get("PULSE_SERVER"));
  CaptureStream s(streamCommand("display", 0, 640, 360, 30, true), env);
  const std::vector<FlashResult> results =
      measureSync(s, tone, paint, kFlashes, {640, 360}, "GNOME(mutter)+PipeWire 30 fps");
  // The terminal and the compositor take a frame of their own (16.7 ms at
  // 60 Hz) to show the change. Mutter sends a frame as it paints one, and
  // its time is the painting's, not the frame time at which the capture
  // takes it.
  expectInSync(results, kFlashes, 16.7);
}

}  // namespace
}  // namespace vesk::e2e::gnome
