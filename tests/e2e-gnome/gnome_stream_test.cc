// The real vesk-capture binary on a private headless GNOME session (mutter
// with a virtual monitor, PipeWire with its pulse server): the list, display
// streams, their end, audio, and which backend the run-time choice takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "capture.h"
#include "media.h"
#include "mutter_session.h"
#include "services.h"
#include "temp_dir.h"
#include "wayland_support.h"

namespace vesk::e2e::gnome {
namespace {

using Json = nlohmann::ordered_json;
using wayland::decodedFrame;
using wayland::describe;
using wayland::fnv1a;
using wayland::kFrameTimeout;

constexpr std::uint32_t kRed = 0xd02020;

Json listOf(const Env& env) {
  const auto r = runCapture({"list"}, env);
  EXPECT_TRUE(r.status && r.status->isExit(0)) << r.err;
  auto j = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j;
}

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

TEST(GnomeList, TheVirtualMonitorWithAThumbnailOfWhatItShows) {
  MutterSession session;
  session.openWindow("red", kRed, true);
  const auto started = Clock::now();
  const Json j = listOf(session.clientEnv());
  reportFigure("list on GNOME", std::chrono::duration_cast<Millis>(Clock::now() - started));
  ASSERT_TRUE(j.value("ok", false)) << j.dump();
  const auto& sources = j.at("sources");
  ASSERT_EQ(sources.size(), 1u) << j.dump().substr(0, 400);
  const auto& d = sources.front();
  EXPECT_EQ(d.at("kind"), "display");
  EXPECT_EQ(d.at("id").get<std::uint64_t>(), fnv1a(kConnector));
  EXPECT_EQ(d.at("title"), "Display 1");
  EXPECT_EQ(d.at("width"), kMonitorWidth);
  EXPECT_EQ(d.at("height"), kMonitorHeight);
  const Image thumb = thumbnailOf(d);
  ASSERT_EQ(thumb.size, (Size{320, 180}));
  for (const auto& [x, y] : {std::pair{160, 90}, std::pair{30, 30}, std::pair{290, 150}}) {
    EXPECT_TRUE(near(thumb.at(x, y), kRed, 24)) << describe(thumb.at(x, y)) << " at " << x << "," << y;
  }
}

TEST(GnomeStream, FramesFollowTheScreenAStillScreenIsQuietAndTheCompositorsEndStopsIt) {
  MutterSession session;
  const auto spawned = Clock::now();
  CaptureStream s(streamCommand("display", fnv1a(kConnector), 1280, 720, 30, false), session.clientEnv());
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  reportFigure("spawn to READY", std::chrono::duration_cast<Millis>(Clock::now() - spawned));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  reportFigure("spawn to first frame", std::chrono::duration_cast<Millis>(Clock::now() - spawned));
  const Image before = decodedFrame(*s.frames().front(), {1280, 720});
  EXPECT_FALSE(near(before.at(640, 360), kRed, 40)) << "red before any window: " << describe(before.at(640, 360));

  // A still screen: nothing more while nothing changes.
  s.pumpFor(Millis(1500));
  EXPECT_LE(s.frameCount(), 2u) << "frames of a still screen";

  // A red window over the whole monitor shows in the frames.
  // Mutter animates a window in as it maps (frames in between are blends):
  // wait for the frame that shows it in place, all over the monitor.
  session.openWindow("red", kRed, true);
  const std::pair<int, int> places[] = {{640, 360}, {100, 100}, {1180, 620}};
  auto allRed = [&](const Image& frame) {
    return std::all_of(std::begin(places), std::end(places),
                       [&](const auto& p) { return near(frame.at(p.first, p.second), kRed, 24); });
  };
  const bool shown = s.pumpUntil(
      [&] {
        const auto frames = s.frames();
        return !frames.empty() && allRed(decodedFrame(*frames.back(), {1280, 720}));
      },
      kFrameTimeout);
  const Image after = decodedFrame(*s.frames().back(), {1280, 720});
  for (const auto& [x, y] : places) {
    EXPECT_TRUE(near(after.at(x, y), kRed, 24)) << describe(after.at(x, y)) << " at " << x << "," << y;
  }
  ASSERT_TRUE(shown);
  for (const Packet* p : s.frames()) EXPECT_FALSE(frameProblem(*p, {1280, 720}));

  // The pointer comes into the picture: a stream shows it as mutter paints it.
  session.placePointer(400, 300);
  auto pointerShown = [&](const Image& frame) {
    int marked = 0;
    for (int y = 292; y < 324; ++y) {
      for (int x = 392; x < 424; ++x) marked += near(frame.at(x, y), kRed, 60) ? 0 : 1;
    }
    return marked >= 10;
  };
  EXPECT_TRUE(s.pumpUntil(
      [&] {
        const auto frames = s.frames();
        return !frames.empty() && pointerShown(decodedFrame(*frames.back(), {1280, 720}));
      },
      kFrameTimeout))
      << "no frame shows the pointer";

  const auto killed = Clock::now();
  session.killCompositor();
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st) << "still running after the compositor went";
  reportFigure("compositor killed (SIGTERM) to exit", std::chrono::duration_cast<Millis>(Clock::now() - killed));
  EXPECT_LT(Clock::now() - killed, Millis(1000));
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2u) << s.errText();
  EXPECT_EQ(lines[1], "vesk-capture stopped: the screen cast of display Meta-0 ended");
}

// A screen that changes all the time (mutter paints 20-30 pictures a second
// of it here): the frames come at no more than the asked rate.
TEST(GnomeStream, AChangingScreenIsPacedToTheAskedRate) {
  MutterSession session;
  session.openWindow("busy", kRed, true, "while :; do date +%N; sleep 0.01; done");
  CaptureStream s(streamCommand("display", fnv1a(kConnector), 640, 360, 10, false), session.clientEnv());
  ASSERT_TRUE(announces(s, "READY 640x360@10 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  s.pumpFor(Millis(500));
  const std::size_t before = s.frameCount();
  s.pumpFor(Millis(2000));
  const std::size_t frames = s.frameCount() - before;
  EXPECT_LE(frames, 22u) << "more than 10 a second";
  EXPECT_GE(frames, 4u) << "the changing screen gave almost no frames";
}

// Two monitors, the red window maximized on the first: each is listed with
// its own picture and streamed by its identifier; an identifier that
// matches no display streams the first; an unknown window is not found.
TEST(GnomeStream, EachMonitorByItsIdAnUnknownIdIsTheFirstAndNoWindowIsFound) {
  MutterSession session(Compositor::mutter, true, true);
  session.openWindow("red", kRed, true);

  const Json j = listOf(session.clientEnv());
  ASSERT_TRUE(j.value("ok", false)) << j.dump().substr(0, 300);
  const auto& sources = j.at("sources");
  ASSERT_EQ(sources.size(), 2u) << j.dump().substr(0, 400);
  EXPECT_EQ(sources[0].at("id").get<std::uint64_t>(), fnv1a(kConnector));
  EXPECT_EQ(sources[1].at("id").get<std::uint64_t>(), fnv1a(kSecondConnector));
  EXPECT_EQ(sources[1].at("title"), "Display 2");
  EXPECT_EQ(sources[1].at("width"), kSecondWidth);
  EXPECT_EQ(sources[1].at("height"), kSecondHeight);
  const Image first = thumbnailOf(sources[0]);
  const Image second = thumbnailOf(sources[1]);
  EXPECT_TRUE(near(first.at(first.size.width / 2, first.size.height / 2), kRed, 24));
  EXPECT_FALSE(near(second.at(second.size.width / 2, second.size.height / 2), kRed, 60));

  struct Case {
    const char* name;
    std::uint64_t id;
    Size size;  // the first monitor is 16:9, the second 4:3
    bool red;
  };
  const Case cases[] = {
      {"the second monitor by its id", fnv1a(kSecondConnector), {480, 360}, false},
      {"the first monitor by its id", fnv1a(kConnector), {640, 360}, true},
      {"an id of no display: the first", 12345, {640, 360}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStream s(streamCommand("display", c.id, 640, 360, 30, false), session.clientEnv());
    ASSERT_TRUE(
        announces(s, "READY " + std::to_string(c.size.width) + "x" + std::to_string(c.size.height) + "@30 audio=0"));
    ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
    const Image frame = decodedFrame(*s.frames().front(), c.size);
    const Rgb middle = frame.at(c.size.width / 2, c.size.height / 2);
    EXPECT_EQ(near(middle, kRed, 40), c.red) << describe(middle);
    s.closeStdin();
    const auto st = s.waitExit(Millis(5000));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->isExit(0)) << st->describe();
  }
  const auto r = runCapture(streamCommand("window", 12345, 640, 360, 30, false), session.clientEnv());
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->isExit(4)) << r.status->describe();
  EXPECT_EQ(r.err, "window_not_found\n");
  EXPECT_TRUE(r.out.empty());
}

// A monitor taken out of the layout: mutter keeps its cast's node, which
// sends nothing more; the stream of that monitor ends with a stop line, as on
// X11 and sway, and the other monitor's stream goes on.
TEST(GnomeStream, AMonitorTakenOutOfTheLayoutEndsItsStreamAloneWithAStopLine) {
  MutterSession session(Compositor::mutter, true, true);
  CaptureStream second(streamCommand("display", fnv1a(kSecondConnector), 640, 480, 30, false), session.clientEnv());
  CaptureStream first(streamCommand("display", fnv1a(kConnector), 640, 360, 30, false), session.clientEnv());
  ASSERT_TRUE(announces(second, "READY 640x480@30 audio=0"));
  ASSERT_TRUE(announces(first, "READY 640x360@30 audio=0"));
  ASSERT_TRUE(second.waitForFrames(1, kFrameTimeout));
  ASSERT_TRUE(first.waitForFrames(1, kFrameTimeout));

  session.removeMonitor(kSecondConnector);
  const auto removed = Clock::now();
  const auto st = second.waitExit(Millis(5000));
  ASSERT_TRUE(st) << "still running after its monitor left the layout";
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - removed);
  reportFigure("monitor out of the layout to exit", took);
  EXPECT_LT(took, Millis(1000));
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  const auto lines = second.errLines();
  ASSERT_EQ(lines.size(), 2u) << second.errText();
  EXPECT_EQ(lines[1], std::string("vesk-capture stopped: display ") + kSecondConnector + " is no longer available");

  first.pumpFor(Millis(1000));
  EXPECT_FALSE(first.waitExit(Millis(0))) << "the other monitor's stream ended too: " << first.errText();
  first.closeStdin();
  const auto firstEnd = first.waitExit(Millis(5000));
  ASSERT_TRUE(firstEnd);
  EXPECT_TRUE(firstEnd->isExit(0)) << firstEnd->describe();
  EXPECT_EQ(first.errLines().size(), 1u) << first.errText();
}

TEST(GnomeStream, AudioThroughPipeWiresPulseServerCarriesTheTone) {
  MutterSession session;
  CaptureStream s(streamCommand("display", 0, 640, 360, 30, true), session.clientEnv());
  ASSERT_TRUE(announces(s, "READY 640x360@30 audio=1"));
  ASSERT_TRUE(s.pumpUntil([&] { return s.audioFrameCount() >= 48000; }, Millis(8000)))
      << s.audioFrameCount() << " audio frames";
  EXPECT_GE(s.frameCount(), 1u);
  wayland::PipeWireTone::expectInTail(s.audioSamples());
}

// With GNOME, an X server and a wlroots compositor reachable: the backend
// each environment gets, told apart by the first display each lists (the
// X server is 1024x768, sway's output HEADLESS-1, mutter's monitor Meta-0).
TEST(GnomeChoice, EachEnvironmentGetsItsDocumentedBackend) {
  MutterSession session;
  TempDir dir;
  Xvfb x(dir, {.width = 1024, .height = 768});
  wayland::Sway sway;
  const Env both = x.clientEnv(session.clientEnv());
  ASSERT_TRUE(both.get("DISPLAY") && both.get("WAYLAND_DISPLAY"));
  const Env swayEnv = sway.clientEnv();
  Env withSway = both;
  withSway.set("WAYLAND_DISPLAY", (sway.runtimeDir() / *swayEnv.get("WAYLAND_DISPLAY")).string());
  withSway.set("SWAYSOCK", *swayEnv.get("SWAYSOCK"));
  Env withoutWayland = both;
  withoutWayland.unset("WAYLAND_DISPLAY");
  // Mutter's Wayland display named, but a session bus without mutter on it.
  Env otherBus = both;
  otherBus.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());

  struct Case {
    const char* name;
    const Env* env;
    std::uint64_t id;  // of the first display; 0: X11's (whatever RandR calls it)
    int width;
  };
  const Case cases[] = {
      {"a wlroots compositor named: wlroots, though GNOME is on the bus", &withSway, fnv1a("HEADLESS-1"), 1280},
      {"mutter named, which offers no wlroots screen copies: GNOME", &both, fnv1a(kConnector), kMonitorWidth},
      {"no WAYLAND_DISPLAY: X11, exactly as before, even with GNOME on the bus", &withoutWayland, 0, 1024},
      {"no GNOME and no portal on the session bus: X11 (XWayland)", &otherBus, 0, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json j = listOf(*c.env);
    ASSERT_TRUE(j.value("ok", false)) << j.dump().substr(0, 300);
    ASSERT_FALSE(j.at("sources").empty());
    const auto& first = j.at("sources").front();
    EXPECT_EQ(first.at("kind"), "display");
    EXPECT_EQ(first.at("width"), c.width);
    if (c.id != 0) {
      EXPECT_EQ(first.at("id").get<std::uint64_t>(), c.id);
    } else {
      EXPECT_NE(first.at("id").get<std::uint64_t>(), fnv1a(kConnector));
      EXPECT_NE(first.at("id").get<std::uint64_t>(), fnv1a("HEADLESS-1"));
    }
  }

  // A named compositor that is not there, no session bus, no X server: every reason in one error.
  Env none = Env::base();
  none.set("XDG_RUNTIME_DIR", dir.path().string());
  none.set("WAYLAND_DISPLAY", "vesk-absent");
  const Json failed = listOf(none);
  EXPECT_FALSE(failed.value("ok", true));
  const std::string error = failed.value("error", "");
  EXPECT_NE(error.find("vesk-absent"), std::string::npos) << error;
  EXPECT_NE(error.find("GNOME: no D-Bus session bus"), std::string::npos) << error;
  EXPECT_NE(error.find("the ScreenCast portal: no D-Bus session bus"), std::string::npos) << error;
  EXPECT_NE(error.find("X11 capture failed too"), std::string::npos) << error;
}

// Without mutter's casts but with the portal, the portal serves: its pickers
// are the list.
TEST(GnomeChoice, WithoutMuttersCastsThePortalServes) {
  MutterSession session;
  session.startPortal();
  session.killCompositor();
  // The Wayland display named is gone with mutter, so no compositor answers either.
  const Json j = listOf(session.clientEnv());
  ASSERT_TRUE(j.value("ok", false)) << j.dump().substr(0, 300);
  const auto& sources = j.at("sources");
  ASSERT_EQ(sources.size(), 2u) << j.dump().substr(0, 300);
  EXPECT_EQ(sources[0].at("kind"), "display");
  EXPECT_EQ(sources[0].at("id"), 1);
  EXPECT_EQ(sources[0].at("width"), 1920);
  EXPECT_EQ(sources[0].at("thumb"), "");
  EXPECT_EQ(sources[1].at("kind"), "window");
  EXPECT_EQ(sources[1].at("title"), "Choose a window");
  EXPECT_EQ(session.portalDialogs(), 0);
}

}  // namespace
}  // namespace vesk::e2e::gnome

namespace vesk::e2e::gnome {
namespace {

// The highest rate the stream asks mutter for (the consumer's negotiated
// format, as PipeWire reports it), or 0 when it is not found.
int negotiatedMaxRate(const MutterSession& session) {
  SpawnOptions o;
  o.argv = {"pw-dump"};
  o.env = session.clientEnv();
  const auto r = runToEnd(o, Millis(5000));
  if (!r.status || !r.status->isExit(0)) return 0;
  const Json all = Json::parse(r.out, nullptr, false);
  if (!all.is_array()) return 0;
  for (const auto& object : all) {
    const Json* props = nullptr;
    if (object.contains("info") && object["info"].is_object() && object["info"].contains("props")) {
      props = &object["info"]["props"];
    }
    if (props == nullptr || props->value("node.name", "") != "vesk-capture") continue;
    const auto& params = object["info"].value("params", Json::object());
    if (!params.contains("Format") || params["Format"].empty()) continue;
    const auto& rate = params["Format"][0].value("maxFramerate", Json::object());
    const int num = rate.value("num", 0);
    const int denom = rate.value("denom", 1);
    return denom > 0 ? num / denom : 0;
  }
  return 0;
}

// Mutter paints no more often than the stream asks, and the stream asks for
// its own rate, up to the tool's limit of 60.
TEST(GnomeStream, MutterIsAskedForTheStreamsOwnRateUpToSixty) {
  MutterSession session;
  for (const int fps : {60, 24, 5}) {
    SCOPED_TRACE(fps);
    CaptureStream s(streamCommand("display", fnv1a(kConnector), 640, 360, fps, false), session.clientEnv());
    ASSERT_TRUE(announces(s, "READY 640x360@" + std::to_string(fps) + " audio=0"));
    ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
    EXPECT_EQ(negotiatedMaxRate(session), fps);
    s.closeStdin();
    const auto st = s.waitExit(Millis(5000));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->isExit(0)) << st->describe();
  }
}

// What the portal says it can share decides the pickers: the window picker
// only where it shares windows, the display picker (on a desktop without
// mutter's casts) only where it shares monitors, and a portal that shares
// nothing is passed over by the run-time choice.
TEST(GnomeChoice, ThePortalsSourceTypesDecideThePickers) {
  struct Case {
    const char* name;
    std::uint32_t types;
    bool mutter;                     // mutter's casts stay on the bus
    std::vector<std::string> kinds;  // of the listed sources, in order
  };
  const Case cases[] = {
      {"GNOME, a portal of monitors only: no window picker", 1, true, {"display"}},
      {"GNOME, a portal of windows only: the window picker", 2, true, {"display", "window"}},
      {"a portal of monitors only: the display picker", 1, false, {"display"}},
      {"a portal of windows only: the window picker", 2, false, {"window"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MutterSession session;
    session.startPortal(PortalDouble{"", c.types});
    if (!c.mutter) session.killCompositor();
    const Json j = listOf(session.clientEnv());
    ASSERT_TRUE(j.value("ok", false)) << j.dump().substr(0, 300);
    std::vector<std::string> kinds;
    for (const auto& source : j.at("sources")) kinds.push_back(source.at("kind"));
    EXPECT_EQ(kinds, c.kinds) << j.dump().substr(0, 300);
  }

  // Sharing nothing, without mutter's casts and without an X server: no
  // backend serves, and the portal's reason is among the reasons.
  MutterSession session;
  session.startPortal(PortalDouble{"", 0});
  session.killCompositor();
  Env env = session.clientEnv();
  env.unset("DISPLAY");
  const Json j = listOf(env);
  EXPECT_FALSE(j.value("ok", true)) << j.dump().substr(0, 300);
  EXPECT_NE(j.value("error", "").find("the ScreenCast portal shares nothing here"), std::string::npos)
      << j.value("error", "");
}

}  // namespace
}  // namespace vesk::e2e::gnome

namespace vesk::e2e::gnome {
namespace {

// End of input from the start, during the set-up of a display stream: the
// set-up, which waits for nobody, completes, the stream is announced and
// then ends at once (audio on and off).
TEST(GnomeStream, EndOfInputDuringTheSetUpStillAnnouncesThenEndsAtOnce) {
  MutterSession session;
  for (const bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "audio" : "no audio");
    const auto started = Clock::now();
    const auto r = runCapture(streamCommand("display", fnv1a(kConnector), 640, 360, 30, audio), session.clientEnv());
    const auto took = Clock::now() - started;
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.status->isExit(0)) << r.status->describe();
    EXPECT_EQ(r.err, std::string("READY 640x360@30 audio=") + (audio ? "1" : "0") + "\n");
    reportFigure(std::string("spawn with end of input to exit, audio ") + (audio ? "on" : "off"),
                 std::chrono::duration_cast<Millis>(took));
    EXPECT_LT(took, Millis(3000));
  }
}

}  // namespace
}  // namespace vesk::e2e::gnome
