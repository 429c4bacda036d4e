// The GNOME backend's pieces in-process against a real headless mutter: the
// session-bus connection, mutter's monitors and screen casts, and the
// PipeWire consumer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "capture.h"
#include "media.h"
#include "mutter_session.h"
#include "platform/dbus/session_bus.h"
#include "platform/gnome/mutter_screencast.h"
#include "platform/pipewire/pipewire_video.h"
#include "temp_dir.h"

namespace vesk::e2e::gnome {
namespace {

using platform::dbus::BusConnection;
using platform::dbus::VariantRef;
using platform::gnome::CursorMode;
using platform::gnome::MonitorCast;
using platform::pipewire::PipeWireVideo;
using platform::pipewire::PixelOrder;
using std::chrono::milliseconds;

// Red 208, green 32, blue 32 as 0xRRGGBB: the colour given to the window and the one looked for in
// the captured frame.
constexpr std::uint32_t kRed = 0xd02020;

// ADD_FAILURE records the reason but does not stop the test, so callers must check the pointer
// with ASSERT_TRUE before using it.
std::unique_ptr<BusConnection> connect(const MutterSession& s) {
  auto bus = BusConnection::open(s.busAddress(), milliseconds(3000));
  if (!bus) ADD_FAILURE() << bus.error().localizedDescription;
  return bus ? std::move(*bus) : nullptr;
}

// Attaches to the PipeWire node that the given cast reports. Like connect(), it returns null after
// recording the reason.
std::unique_ptr<PipeWireVideo> consume(const MutterSession& s, const MonitorCast& cast) {
  PipeWireVideo::Options o;
  o.socketPath = s.pipewireSocket().string();
  o.nodeId = cast.nodeId();
  o.maxFramesPerSecond = 30;
  // This text is expected again in the failure message once the compositor is killed.
  o.description = "display Meta-0";
  auto video = PipeWireVideo::open(o);
  if (!video) ADD_FAILURE() << video.error().localizedDescription;
  return video ? std::move(*video) : nullptr;
}

// The pixel at (x, y) of a frame, as 0xRRGGBB.
std::uint32_t rgbAt(const platform::pipewire::VideoFrame& f, int x, int y) {
  // Rows are stepped by bytesPerRow, which may exceed four bytes times the width. With 5120 bytes
  // per row, the pixel at (100, 100) starts at 100 * 5120 + 100 * 4 = 512400.
  const auto* p = f.view.data + static_cast<std::size_t>(y) * f.view.bytesPerRow + static_cast<std::size_t>(x) * 4;
  // Only red and blue trade places between the two orders; green is byte 1 in both. In bgra the
  // bytes 20 20 d0 give 0xd02020.
  const std::uint32_t r = f.order == PixelOrder::bgra ? p[2] : p[0];
  const std::uint32_t b = f.order == PixelOrder::bgra ? p[0] : p[2];
  return (r << 16) | (std::uint32_t{p[1]} << 8) | b;
}

// Follows one session from its monitor list through the first frame and a still screen to the
// death of the compositor. The stages build on each other, so the order cannot be changed: the
// still-screen check needs the first frame already consumed, and nothing can be captured after the
// kill.
TEST(MutterPieces, MonitorsCastsAndFramesOfARealSession) {
  MutterSession session;
  session.openWindow("red", kRed, true);
  auto bus = connect(session);
  ASSERT_TRUE(bus);

  // The function returns a reason when the service is absent, so an empty result means it is
  // there. The same call is expected to give a reason at the end of the test.
  EXPECT_FALSE(platform::gnome::screenCastMissing(*bus, milliseconds(2000)));
  auto monitors = platform::gnome::readMonitors(*bus, milliseconds(2000));
  ASSERT_TRUE(monitors) << monitors.error().localizedDescription;
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().connector, kConnector);
  EXPECT_EQ(monitors->front().width, kMonitorWidth);
  EXPECT_EQ(monitors->front().height, kMonitorHeight);

  // Taken before the cast is requested, so the reported figure covers starting the cast,
  // connecting to PipeWire and waiting for the frame.
  const auto asked = Clock::now();
  auto cast = MonitorCast::start(*bus, kConnector, CursorMode::hidden, milliseconds(5000));
  ASSERT_TRUE(cast) << cast.error().localizedDescription;
  auto video = consume(session, *cast);
  ASSERT_TRUE(video);
  ASSERT_TRUE(video->waitForFrame(Clock::now() + milliseconds(5000)))
      << (video->failure() ? video->failure()->localizedDescription : "no frame");
  reportFigure("first frame after CreateSession", std::chrono::duration_cast<Millis>(Clock::now() - asked));
  // The view refers to its pixels through a pointer, so all checks on them come before release().
  const auto frame = *video->newest();
  EXPECT_EQ(frame.view.width, kMonitorWidth);
  EXPECT_EQ(frame.view.height, kMonitorHeight);
  EXPECT_GE(frame.view.bytesPerRow, std::size_t{kMonitorWidth} * 4);
  // The maximized window covers the monitor; foot leaves a margin of its
  // background colour too, so the whole middle is the window's colour.
  for (const auto& [x, y] : {std::pair{640, 360}, {100, 100}, {1180, 620}}) {
    const auto got = rgbAt(frame, x, y);
    // Splits the colour into its channels, 0xd02020 becoming 208, 32 and 32, and compares with a
    // tolerance rather than for equality.
    EXPECT_TRUE(near(Rgb{int(got >> 16), int((got >> 8) & 0xff), int(got & 0xff)}, kRed, 8))
        << std::hex << got << " at " << std::dec << x << "," << y;
  }
  video->release();

  // Nothing changes on screen: the consumer is handed nothing more.
  const auto quietUntil = Clock::now() + milliseconds(1500);
  int more = 0;
  while (video->waitForFrame(quietUntil)) {
    ++more;
    video->release();
  }
  EXPECT_LE(more, 1) << "frames of a still screen";
  EXPECT_FALSE(video->failure());

  // The compositor goes: the stream says so within a second.
  const auto killed = Clock::now();
  session.killCompositor();
  // Waits in slices of 50 ms so that failure() is looked at often. The loop allows 2 s although
  // the limit checked below is 1 s, so a slow failure is still measured and reported as late,
  // while one that never comes stops at the assertion.
  while (!video->failure() && Clock::now() - killed < milliseconds(2000)) {
    video->waitForFrame(Clock::now() + milliseconds(50));
    video->release();
  }
  ASSERT_TRUE(video->failure());
  reportFigure("stream failure after the compositor was killed",
               std::chrono::duration_cast<Millis>(Clock::now() - killed));
  EXPECT_LT(Clock::now() - killed, milliseconds(1000));
  EXPECT_NE(video->failure()->localizedDescription.find("display Meta-0"), std::string::npos)
      << video->failure()->localizedDescription;
  // With mutter gone its screen-cast service is gone from the bus.
  const auto missing = platform::gnome::screenCastMissing(*bus, milliseconds(2000));
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("org.gnome.Mutter.ScreenCast"), std::string::npos) << *missing;
}

// A cast ended by its owner stops at once, with the connection still open
// (mutter would otherwise keep casting, and show its indicator, until the
// connection closes).
TEST(MutterPieces, EndingACastStopsItWhileTheConnectionStaysOpen) {
  MutterSession session;
  auto bus = connect(session);
  ASSERT_TRUE(bus);
  // Held in an optional so that the test can end the cast with reset() while bus and video live
  // on.
  std::optional<MonitorCast> cast;
  {
    auto started = MonitorCast::start(*bus, kConnector, CursorMode::hidden, milliseconds(5000));
    ASSERT_TRUE(started) << started.error().localizedDescription;
    // The moved-from result is destroyed at the closing brace. The frame awaited afterwards shows
    // that this did not end the cast, which now belongs to the optional alone.
    cast.emplace(std::move(*started));
  }
  auto video = consume(session, *cast);
  ASSERT_TRUE(video);
  ASSERT_TRUE(video->waitForFrame(Clock::now() + milliseconds(5000)));
  video->release();
  // The clock starts right before the cast is dropped, so the time its destructor takes counts
  // towards the limit of 1 s.
  const auto ended = Clock::now();
  cast.reset();
  while (!video->failure() && Clock::now() - ended < milliseconds(3000)) {
    video->waitForFrame(Clock::now() + milliseconds(50));
    video->release();
  }
  ASSERT_TRUE(video->failure()) << "the cast goes on after its end";
  EXPECT_LT(Clock::now() - ended, milliseconds(1000));
  // Rules out that the stream ended merely because the connection was lost.
  EXPECT_FALSE(bus->closed());
}

// The error has to name RecordMonitor, which shows that the request got as far as that call and
// was not stopped at an earlier step.
TEST(MutterPieces, UnknownMonitorIsRefusedByMutter) {
  MutterSession session;
  auto bus = connect(session);
  ASSERT_TRUE(bus);
  auto cast = MonitorCast::start(*bus, "NOPE-9", CursorMode::embedded, milliseconds(5000));
  ASSERT_FALSE(cast);
  EXPECT_NE(cast.error().localizedDescription.find("RecordMonitor"), std::string::npos)
      << cast.error().localizedDescription;
}

// Mutter's monitor descriptions as GetCurrentState gives them, in GVariant text.
struct StateCase {
  const char* name;
  // Borrowed text: the strings built in the test must outlive the table of cases.
  const char* state;
  // The order counts, since the test compares entry by entry.
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> expected;  // connector, width, height
};

// A list with a single mode, marked as current, with preferred scale 1.0.
constexpr const char* kMode1280 = "[('1280x720@60', 1280, 720, 60.0, 1.0, [1.0], {'is-current': <true>})]";

TEST(DisplayState, MonitorsInLayoutWithTheirLogicalSizesPrimaryFirst) {
  // DP-1 runs at 3840x2160 with scale 2.0, so its logical size is 1920x1080. HDMI-1 comes second
  // in both lists but carries the primary flag, the true after its transform, and so is expected
  // first.
  const std::string twoScaled =
      std::string(
          "(uint32 1, [(('DP-1', 'V', 'P', 'S'), [('3840x2160@60', 3840, 2160, 60.0, 2.0, [1.0, 2.0], "
          "{'is-current': <true>})], @a{sv} {}), (('HDMI-1', 'V', 'P', 'S'), ") +
      kMode1280 + ", @a{sv} {})], [(0, 0, 2.0, uint32 0, false, [('DP-1', 'V', 'P', 'S')], @a{sv} {}), " +
      "(1920, 0, 1.0, uint32 0, true, [('HDMI-1', 'V', 'P', 'S')], @a{sv} {})], @a{sv} {})";
  // DP-2 has a current mode but appears in no logical monitor, so only DP-1 may be returned.
  const std::string offMonitor =
      std::string("(uint32 1, [(('DP-1', 'V', 'P', 'S'), ") + kMode1280 + ", @a{sv} {}), (('DP-2', 'V', 'P', 'S'), " +
      kMode1280 + ", @a{sv} {})], [(0, 0, 1.0, uint32 0, true, [('DP-1', 'V', 'P', 'S')], @a{sv} {})], @a{sv} {})";
  // DP-1 is in the layout, but its only mode lacks is-current. The empty dictionaries need the
  // @a{sv} prefix because the parser cannot infer a type from {}.
  const std::string noCurrentMode =
      "(uint32 1, [(('DP-1', 'V', 'P', 'S'), [('1280x720@60', 1280, 720, 60.0, 1.0, [1.0], @a{sv} {})], @a{sv} {})], "
      "[(0, 0, 1.0, uint32 0, true, [('DP-1', 'V', 'P', 'S')], @a{sv} {})], @a{sv} {})";
  const std::vector<StateCase> cases = {
      {"scale 2 gives half the mode; the primary comes first",
       twoScaled.c_str(),
       {{"HDMI-1", 1280, 720}, {"DP-1", 1920, 1080}}},
      {"a monitor outside the layout shows nothing", offMonitor.c_str(), {{"DP-1", 1280, 720}}},
      {"a monitor without a current mode shows nothing", noCurrentMode.c_str(), {}},
  };
  for (const auto& c : cases) {
    GError* error = nullptr;
    // No type is passed, so it is inferred from the text. A typo in a case stops at the assertion
    // below with the parser's message, before parseDisplayState() sees it.
    VariantRef state(g_variant_parse(nullptr, c.state, nullptr, nullptr, &error));
    ASSERT_TRUE(state) << c.name << ": " << (error ? error->message : "");
    const auto monitors = platform::gnome::parseDisplayState(state.get());
    // Parsing must succeed even where no monitor is expected: an empty list is a valid answer,
    // unlike the wrong type tried after the loop.
    ASSERT_TRUE(monitors) << c.name;
    ASSERT_EQ(monitors->size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ((*monitors)[i].connector, std::get<0>(c.expected[i])) << c.name;
      EXPECT_EQ((*monitors)[i].width, std::get<1>(c.expected[i])) << c.name;
      EXPECT_EQ((*monitors)[i].height, std::get<2>(c.expected[i])) << c.name;
    }
  }
  VariantRef wrong(g_variant_new_string("not a state"));
  EXPECT_FALSE(platform::gnome::parseDisplayState(wrong.get()));
}

TEST(SessionBus, ConnectingIsBoundedAndSaysWhy) {
  EXPECT_FALSE(BusConnection::open("", milliseconds(500)));
  TempDir dir;
  // Nothing creates this path inside the fresh directory, so the connection attempt itself fails.
  const auto missing = BusConnection::open("unix:path=" + (dir.path() / "nobody").string(), milliseconds(500));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().localizedDescription.find("cannot connect"), std::string::npos)
      << missing.error().localizedDescription;

  // A socket that accepts the connection and then never says a word.
  const auto path = dir.path() / "mute";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct is zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Nobody calls accept: the kernel completes connections from the backlog, so connecting succeeds
  // and only the answer to the greeting is missing.
  ASSERT_EQ(::listen(fd, 4), 0);
  const auto started = Clock::now();
  const auto mute = BusConnection::open("unix:path=" + path.string(), milliseconds(400));
  // Measured before the socket is closed, and the socket is closed before the assertions, which
  // may leave the test early.
  const auto took = Clock::now() - started;
  ::close(fd);
  ASSERT_FALSE(mute);
  EXPECT_NE(mute.error().localizedDescription.find("did not answer"), std::string::npos)
      << mute.error().localizedDescription;
  // The lower bound shows that the whole timeout was waited out rather than the connection refused
  // at once; the upper one leaves 1.1 s of slack for a busy machine.
  EXPECT_GE(took, milliseconds(400));
  EXPECT_LT(took, milliseconds(1500));
}

}  // namespace
}  // namespace vesk::e2e::gnome
