// The real vesk-capture binary on a private headless KWin (a virtual output,
// PipeWire with its pulse server): the list with windows and thumbnails,
// window streams and their end, what a display stream does when KWin sends
// no pictures, and the run-time choice without KWin's grant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "capture.h"
#include "kwin_session.h"
#include "media.h"
#include "wayland_support.h"

namespace vesk::e2e::kde {
namespace {

using wayland::decodedFrame;
using wayland::describe;
using wayland::fnv1a;
using wayland::kFrameTimeout;

constexpr std::uint32_t kGreen = 0x20b040;
constexpr std::uint32_t kBlue = 0x2040d0;

Image thumbnailOf(const Json& source) {
  const std::string thumb = source.value("thumb", "");
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(thumb.rfind(prefix, 0), 0u) << thumb.substr(0, 40);
  const auto bytes = decodeBase64(std::string_view(thumb).substr(std::min(thumb.size(), prefix.size())));
  EXPECT_TRUE(bytes);
  auto img = bytes ? decodeJpeg(*bytes) : std::nullopt;
  EXPECT_TRUE(img);
  return img ? *img : Image{};
}

TEST(KdeList, WindowsWithTitlesApplicationsAndThumbnailsOfTheirColours) {
  KWinSession session;
  session.openWindow({"Grün – ウィンドウ", "org.vesk.green", kGreen, 500, 300});
  session.openWindow({"blue", "org.vesk.blue", kBlue, 400, 320});
  const auto started = Clock::now();
  const Json j = listOf(session.clientEnv());
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - started);
  reportFigure("list on KWin", took);
  ASSERT_TRUE(j.value("ok", false)) << j.dump().substr(0, 400);
  const auto& sources = j.at("sources");
  ASSERT_EQ(sources.size(), 3u) << j.dump().substr(0, 600);
  // The output, whose stream delivers no pictures on this KWin: its
  // thumbnail is empty, and waiting for it stays within the thumbnail's bound
  // (3 s) and the listing's own work (under 2 s even in a sanitizer build).
  EXPECT_EQ(sources[0].at("kind"), "display");
  EXPECT_EQ(sources[0].at("id").get<std::uint64_t>(), fnv1a(kOutputName));
  EXPECT_EQ(sources[0].at("width"), kOutputWidth);
  EXPECT_EQ(sources[0].at("height"), kOutputHeight);
  EXPECT_LT(took, Millis(6000));
  // The windows, front-most (the last opened) first.
  EXPECT_EQ(sources[1].at("title"), "blue");
  EXPECT_EQ(sources[2].at("title"), "Grün – ウィンドウ");
  struct Expected {
    std::string title;
    std::string app;
    std::uint32_t rgb;
    int width;
    int height;
  };
  for (const Expected& e : {Expected{"Grün – ウィンドウ", "org.vesk.green", kGreen, 500, 300},
                            Expected{"blue", "org.vesk.blue", kBlue, 400, 320}}) {
    SCOPED_TRACE(e.title);
    const Json* w = sourceTitled(j, e.title);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->at("app"), e.app);
    EXPECT_EQ(w->at("width"), e.width);
    EXPECT_EQ(w->at("height"), e.height);
    const Image thumb = thumbnailOf(*w);
    const Size expected = fitEvenSize(e.width, e.height, 320, 180);
    ASSERT_EQ(thumb.size, expected);
    for (const auto& [x, y] : {std::pair{expected.width / 2, expected.height / 2}, std::pair{8, 8},
                               std::pair{expected.width - 8, expected.height - 8}}) {
      EXPECT_TRUE(near(thumb.at(x, y), e.rgb, 24)) << describe(thumb.at(x, y)) << " at " << x << "," << y;
    }
  }
  // The same window keeps its id from one list to the next.
  EXPECT_EQ(windowIdOf(session.clientEnv(), "blue"), sourceTitled(j, "blue")->at("id").get<std::uint64_t>());
}

// An X client's window on KWin's Xwayland is one of KWin's windows like the
// others: listed with its title, its class as the application and a
// thumbnail, and streamed.
TEST(KdeList, AnXwaylandWindowIsListedAndStreamedLikeTheOthers) {
  KWinSession session(Grant::everyone, true, true);
  session.openWindow({"wayland", "org.vesk.wayland", kBlue, 400, 300});
  session.openXWindow("x client", kGreen, 420, 300);
  const Json j = listOf(session.clientEnv());
  ASSERT_TRUE(j.value("ok", false)) << j.dump().substr(0, 400);
  EXPECT_NE(sourceTitled(j, "wayland"), nullptr) << j.dump().substr(0, 600);
  const Json* x = sourceTitled(j, "x client");
  ASSERT_NE(x, nullptr) << j.dump().substr(0, 600);
  EXPECT_EQ(x->at("app"), "vesk-test-window");
  EXPECT_EQ(x->at("width"), 420);
  EXPECT_EQ(x->at("height"), 300);
  const Image thumb = thumbnailOf(*x);
  EXPECT_TRUE(near(thumb.at(thumb.size.width / 2, thumb.size.height / 2), kGreen, 24))
      << describe(thumb.at(thumb.size.width / 2, thumb.size.height / 2));

  CaptureStream s(streamCommand("window", x->at("id").get<std::uint64_t>(), 640, 480, 30, false), session.clientEnv());
  ASSERT_TRUE(announces(s, expectedReady(420, 300, 640, 480, 30, false)));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  const Size size = fitEvenSize(840, 600, 640, 480);
  const Image frame = decodedFrame(*s.frames().front(), size);
  EXPECT_TRUE(near(frame.at(10, 10), kGreen, 24)) << describe(frame.at(10, 10));
}

// Windows a host cannot use are left out; a plain window beside them shows
// that the list itself works.
TEST(KdeList, MinimisedAndSmallWindowsAreNotListed) {
  KWinSession session;
  session.openWindow({"plain", "org.vesk.plain", kBlue, 400, 300});
  const struct {
    const char* title;
    int width;
    int height;
    bool minimized;
  } hidden[] = {
      {"minimised", 400, 300, true},
      {"narrow", 200, 300, false},
      {"low", 400, 120, false},
  };
  for (const auto& h : hidden) session.openWindow({h.title, "org.vesk.hidden", kGreen, h.width, h.height, h.minimized});
  const Json j = listOf(session.clientEnv());
  ASSERT_TRUE(j.value("ok", false)) << j.dump().substr(0, 400);
  EXPECT_NE(sourceTitled(j, "plain"), nullptr) << j.dump().substr(0, 600);
  for (const auto& h : hidden) EXPECT_EQ(sourceTitled(j, h.title), nullptr) << h.title << " is listed";
}

TEST(KdeStream, AWindowsFramesAreItsColourAtItsSizeAndItsCloseStopsTheStream) {
  KWinSession session;
  const int n = session.openWindow({"streamed", "org.vesk.streamed", kGreen, 500, 300});
  const auto id = windowIdOf(session.clientEnv(), "streamed");
  CaptureStream s(streamCommand("window", id, 1280, 720, 30, false), session.clientEnv());
  ASSERT_TRUE(announces(s, expectedReady(500, 300, 1280, 720, 30, false)));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  const Size size = fitEvenSize(1000, 600, 1280, 720);
  const Image frame = decodedFrame(*s.frames().front(), size);
  // The stream shows the pointer: KWin centres a new window on the output,
  // and the pointer of a headless KWin rests in the output's middle.
  bool pointerSeen = false;
  for (int y = size.height / 2 - 30; y < size.height / 2 + 30; ++y) {
    for (int x = size.width / 2 - 30; x < size.width / 2 + 30; ++x) pointerSeen |= !near(frame.at(x, y), kGreen, 40);
  }
  EXPECT_TRUE(pointerSeen) << "no pointer in the middle of the window's frame";
  // Away from the middle, where KWin paints the pointer in.
  for (const auto& [x, y] :
       {std::pair{size.width / 4, size.height / 4}, std::pair{10, 10}, std::pair{size.width - 10, size.height - 10},
        std::pair{size.width * 3 / 4, size.height * 3 / 4}}) {
    EXPECT_TRUE(near(frame.at(x, y), kGreen, 24)) << describe(frame.at(x, y)) << " at " << x << "," << y;
  }
  const auto closed = Clock::now();
  session.closeWindow(n);
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st) << "still running after the window closed";
  reportFigure("window closed to exit", std::chrono::duration_cast<Millis>(Clock::now() - closed));
  EXPECT_LT(Clock::now() - closed, Millis(1000));
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2u) << s.errText();
  EXPECT_EQ(lines[1], "vesk-capture stopped: window " + std::to_string(id) + " was closed");
}

TEST(KdeStream, KWinsEndStopsTheStream) {
  KWinSession session;
  session.openWindow({"until kwin goes", "org.vesk.end", kBlue, 400, 300});
  const auto id = windowIdOf(session.clientEnv(), "until kwin goes");
  CaptureStream s(streamCommand("window", id, 640, 480, 30, false), session.clientEnv());
  ASSERT_TRUE(announces(s, expectedReady(400, 300, 640, 480, 30, false)));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  const auto killed = Clock::now();
  session.killCompositor();
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st) << "still running after KWin went";
  reportFigure("KWin killed to exit", std::chrono::duration_cast<Millis>(Clock::now() - killed));
  EXPECT_LT(Clock::now() - killed, Millis(1000));
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2u) << s.errText();
  EXPECT_EQ(lines[1].rfind("vesk-capture stopped: ", 0), 0u) << lines[1];
}

TEST(KdeStream, AWindowStreamCarriesTheSessionsAudio) {
  KWinSession session;
  session.openWindow({"with sound", "org.vesk.sound", kBlue, 400, 300});
  const auto id = windowIdOf(session.clientEnv(), "with sound");
  CaptureStream s(streamCommand("window", id, 640, 480, 30, true), session.clientEnv());
  ASSERT_TRUE(announces(s, expectedReady(400, 300, 640, 480, 30, true)));
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() >= 48000; }, Millis(5000)))
      << s.audioFrameCount() << " audio frames";
  EXPECT_GE(s.frameCount(), 1u);
  wayland::PipeWireTone::expectInTail(s.audioSamples());
}

// KWin starts output casts here but paints nothing into them (no GPU): the
// stream says so within its bound instead of waiting for ever.
TEST(KdeStream, ADisplayStreamThatGetsNoPictureFailsClearlyWithinItsBound) {
  KWinSession session;
  const auto started = Clock::now();
  CaptureStream s(streamCommand("display", fnv1a(kOutputName), 1280, 720, 30, false), session.clientEnv());
  const auto st = s.waitExit(Millis(10000));
  ASSERT_TRUE(st) << "no end within 10 s";
  reportFigure("display stream without pictures to exit", std::chrono::duration_cast<Millis>(Clock::now() - started));
  EXPECT_TRUE(st->isExit(5)) << st->describe();
  const auto lines = s.errLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "capture_error: the compositor sent no picture of display " + std::string(kOutputName) + " within 3000 ms")
      << s.errText();
}

// Without KWin's grant (no .desktop file names the build tree's binary) the
// choice passes KWin by, says why, and goes on to the paths after it.
TEST(KdeChoice, WithoutKWinsGrantTheChoiceFallsThroughWithTheReason) {
  KWinSession session(Grant::nobody);
  session.openWindow({"not for us", "org.vesk.none", kBlue, 400, 300});
  const Json j = listOf(session.clientEnv());
  EXPECT_EQ(sourceTitled(j, "not for us"), nullptr) << j.dump().substr(0, 400);
  const std::string error = j.value("error", "");
  EXPECT_NE(error.find("KWin vesk-kwin does not offer zkde_screencast_unstable_v1 and "
                       "org_kde_plasma_window_management to this process"),
            std::string::npos)
      << error;
  // The paths after KWin were tried too.
  EXPECT_NE(error.find("ScreenCast portal"), std::string::npos) << error;
}

// The project's desktop entry, installed naming the tool, is what KWin
// grants its globals by: the tool it names lists KWin's windows with
// thumbnails; the same program at another path is refused them.
TEST(KdeChoice, AnInstalledDesktopEntryGrantsKWinsGlobalsToTheToolItNamesOnly) {
  KWinSession session(Grant::desktopEntry);
  session.openWindow({"granted", "org.vesk.granted", kGreen, 400, 300});
  const Json j = listOf(session.clientEnv());
  ASSERT_TRUE(j.value("ok", false)) << j.dump().substr(0, 400);
  const Json* w = sourceTitled(j, "granted");
  ASSERT_NE(w, nullptr) << j.dump().substr(0, 400);
  const Image thumb = thumbnailOf(*w);
  EXPECT_TRUE(near(thumb.at(thumb.size.width / 2, thumb.size.height / 2), kGreen, 24));

  const auto copy = session.runtimeDir() / "vesk-capture-elsewhere";
  std::filesystem::copy_file(VESK_CAPTURE_PATH, copy);
  const auto r = runCaptureAt(copy.string(), {"list"}, session.clientEnv());
  ASSERT_TRUE(r.status && r.status->isExit(0)) << r.err;
  const auto other = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(other.is_discarded()) << r.out;
  EXPECT_EQ(sourceTitled(other, "granted"), nullptr) << r.out.substr(0, 400);
  EXPECT_NE(other.value("error", "").find("does not offer zkde_screencast_unstable_v1"), std::string::npos)
      << r.out.substr(0, 400);
}

}  // namespace
}  // namespace vesk::e2e::kde
