// Audio against video on X11 with PulseAudio, measured: the screen turns
// white at the instant a tone starts, ten times; the tool's timestamps of
// the first white frame and of the tone's onset must agree, with the
// system audio and with an audio selection.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "av_sync.h"
#include "services.h"

namespace vesk::e2e {
namespace {

constexpr int kFlashes = 10;

TEST(AvSync, X11WithPulseAudioFramesAndToneAgree) {
  Desktop d({.audio = true});
  XConnection& x = d.x11();
  xcb_connection_t* c = x.get();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // Above everything and unmanaged, so that nothing but the flash is seen;
  // the pointer (which frames show) is moved away from the centre.
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x.root(), 0, 0, static_cast<std::uint16_t>(x.width()),
                    static_cast<std::uint16_t>(x.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, w);
  x.warpPointer(4, 4);
  x.sync();
  auto paint = [&](bool white) {
    const std::uint32_t pixel[] = {white ? screen->white_pixel : screen->black_pixel};
    xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, pixel);
    xcb_clear_area(c, 0, w, 0, 0, 0, 0);
    x.sync();
  };

  ScheduledTone tone(*d.env().get("PULSE_SERVER"));
  // Also with an audio selection, whose mix holds the playing streams a
  // little behind the device's monitor: the timestamps say when its audio
  // was played all the same. The selection leaves out a process that plays
  // nothing, so the tone is recorded through its own stream.
  SpawnOptions idle;
  idle.argv = {"sleep", "60"};
  idle.env = d.env();
  Child bystander(idle);
  const std::string selections[] = {std::string(), "exclude:" + std::to_string(bystander.pid())};
  for (const std::string& selection : selections) {
    SCOPED_TRACE(selection.empty() ? "system audio" : selection);
    Env env = d.env();
    env.set("VESK_CAPTURE_TIMESTAMPS", "1");
    if (!selection.empty()) env.set("VESK_CAPTURE_AUDIO", selection);
    CaptureStream s({"stream", "display", "0", "640", "360", "30", "1"}, env);
    std::vector<std::int64_t> flashes;
    const std::vector<FlashResult> results = measureSync(
        s, tone, paint, kFlashes, {640, 360},
        selection.empty() ? "X11+PulseAudio 30 fps" : "X11+PulseAudio 30 fps, audio " + selection, &flashes);
    // The X server shows a change at once; it is grabbed at the next frame
    // time.
    expectInSync(results, kFlashes, kFrameIntervalMs);
    std::vector<std::int64_t> onsetOffsets;
    for (std::size_t i = 0; i < results.size() && i < flashes.size(); ++i) {
      if (results[i].toneOnset) onsetOffsets.push_back(std::abs(*results[i].toneOnset - flashes[i]));
    }
    ASSERT_FALSE(onsetOffsets.empty());
    // The tone's onset is timed when the server says it was played (a mix's
    // lag behind the device's monitor, some 15-20 ms, taken off), so the
    // onsets sit on the flashes. On a loaded machine the player can miss a
    // block now and then (10 ms late, once in ten); a lag not taken off, or
    // another clock, moves them all. The mix's lag is read from what its
    // streams have queued, which under the sanitizers' load was 2-7 ms off
    // (median 5.5 ms): a bound of 10 ms there still sees a lag not taken off.
    std::sort(onsetOffsets.begin(), onsetOffsets.end());
    const std::int64_t medianBound = selection.empty() ? 5000 : 10000;
    EXPECT_LE(onsetOffsets[onsetOffsets.size() / 2], medianBound) << "the audio's timestamps are off";
    EXPECT_LE(onsetOffsets.back(), 30000) << "the audio's timestamps are off";
  }
}

}  // namespace
}  // namespace vesk::e2e
