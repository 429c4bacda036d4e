// Audio against video on Wayland (headless sway) with PipeWire, measured: a
// foot window over the whole output turns white at the instant a tone
// starts, ten times; the tool's timestamps of the first white frame and of
// the tone's onset must agree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // The terminal copies what the test writes into this fifo to its screen:
  // an OSC 11 sequence sets its background, the whole window.
  const std::string fifo = (sway.runtimeDir() / "flash.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);  // foot runs as another user
  sway.openWindow("vesk-flash", "flash", 0x000000, "exec cat " + fifo);
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto paint = [fd](bool white) {
    const std::string osc = std::string("\033]11;") + (white ? "#ffffff" : "#000000") + "\033\\";
    (void)!::write(fd, osc.data(), osc.size());
  };

  ScheduledTone tone(*pipewire.clientEnv(Env::base()).get("PULSE_SERVER"));
  Env env = pipewire.clientEnv(sway.clientEnv());
  env.set("VESK_CAPTURE_TIMESTAMPS", "1");
  CaptureStream s(streamCommand("display", 0, 640, 360, 30, true), env);
  ASSERT_TRUE(s.pumpUntil([&] { return s.frameCount() >= 1 && s.audioFrameCount() >= 120000; }, Millis(15000)))
      << s.frameCount() << " frames, " << s.audioFrameCount() << " audio frames; " << s.errText();
  const std::vector<std::int64_t> flashes = flashWithTones(s, tone, paint, kFlashes);
  ::close(fd);
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st && st->isExit(0));

  std::string problem;
  const auto packets = timedPackets(s.packets(), &problem);
  ASSERT_TRUE(packets) << problem;
  const std::vector<FlashResult> results = analyseFlashes(*packets, flashes, {640, 360});
  reportSync("Wayland(sway)+PipeWire 30 fps", flashes, results);
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kFlashes));
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("flash " + std::to_string(i + 1));
    ASSERT_TRUE(results[i].whiteFrame);
    ASSERT_TRUE(results[i].toneOnset);
    // The terminal and the compositor take a frame of their own (16.7 ms at
    // 60 Hz) to show the change, on top of the capture's frame interval.
    EXPECT_GE(*results[i].errorMs(), -20.0);
    EXPECT_LE(*results[i].errorMs(), 33.4 + 16.7 + 20.0);
  }
}

}  // namespace
}  // namespace vesk::e2e::wayland
