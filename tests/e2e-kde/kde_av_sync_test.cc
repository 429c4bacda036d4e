// Audio against video on KDE Plasma (headless KWin, its window cast through
// PipeWire, audio through PipeWire's pulse server), measured: a window
// turns white at the instant a tone starts, ten times; the tool's
// timestamps of the first white frame and of the tone's onset must agree,
// as on the other desktops.

#include <gtest/gtest.h>

#include "av_sync.h"
#include "kwin_session.h"
#include "wayland_support.h"

namespace vesk::e2e::kde {
namespace {

constexpr int kFlashes = 10;
constexpr double kFrameIntervalMs = 1000.0 / 30;

TEST(KdeAvSync, AKWinWindowCastsFramesAndToneAgree) {
  KWinSession session(Grant::everyone, false);
  const int window = session.openWindow({"flash", "org.vesk.flash", 0x000000, 640, 360});
  const Env env = session.clientEnv().set("VESK_CAPTURE_TIMESTAMPS", "1");
  const auto id = windowIdOf(env, "flash");
  ASSERT_NE(id, 0u);
  auto paint = [&session, window](bool white) { session.paintWindow(window, white ? 0xffffff : 0x000000); };
  ScheduledTone tone(*env.get("PULSE_SERVER"));
  CaptureStream s(streamCommand("window", id, 640, 360, 30, true), env);
  const std::vector<FlashResult> results =
      measureSync(s, tone, paint, kFlashes, {640, 360}, "KDE(KWin)+PipeWire 30 fps");
  // KWin takes a frame of its own (16.7 ms at 60 Hz) to show the change, and
  // casts a window at most at the stream's rate, so the change can wait for
  // KWin's next cast frame as well.
  expectInSync(results, kFlashes, 16.7 + kFrameIntervalMs);
}

}  // namespace
}  // namespace vesk::e2e::kde
