// Proves the end-to-end harness itself against real services, independent of
// vesk-capture: if these fail, the other end-to-end results mean nothing.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "capture.h"
#include "dying_test.h"
#include "files.h"
#include "media.h"
#include "services.h"
#include "temp_dir.h"

namespace vesk::e2e {
namespace {

// Lays out one packet as the parser reads it: a kind byte, the payload length in four bytes with
// the lowest first, then the payload. A payload of 1000 bytes is 0x3e8, so its length bytes are e8
// 03 00 00. An empty payload gives a packet of the five header bytes alone.
Bytes packetBytes(std::uint8_t kind, const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes b(5 + payload.size());
  b[0] = kind;
  for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(payload.begin(), payload.end(), b.begin() + 5);
  return b;
}

// Byte i is seed + 13 * i cut to eight bits. As 13 is odd, the bytes go through all 256 values
// before they repeat, so a byte lost, doubled or moved inside a payload shows when payloads are
// compared. Different seeds keep two payloads apart.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

// A mount that a test's service leaves in its private folder (the document
// portal's, once the portal is killed) goes with the folder.
TEST(HarnessTempDir, AMountLeftInsideGoesWithTheFolder) {
  // Declared outside the block because the checks come after the TempDir has been destroyed.
  std::filesystem::path path;
  {
    const TempDir dir;
    path = dir.path();
    std::filesystem::create_directories(dir / "doc" / "inner");
    // Mounting needs CAP_SYS_ADMIN; without it the test stops here and shows the errno text.
    ASSERT_EQ(::mount("tmpfs", (dir / "doc").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    // The new tmpfs hides the inner folder made before it, so the folder is made again inside the
    // mount. The second tmpfs then lies within the first, and the outer one cannot be unmounted
    // normally while the inner one is there, so the order of removal matters.
    std::filesystem::create_directories(dir / "doc" / "inner");
    ASSERT_EQ(::mount("tmpfs", (dir / "doc" / "inner").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // The slash at the end limits the search to mounts below the folder; a neighbour whose name only
  // starts with the same characters does not match.
  EXPECT_EQ(readFile("/proc/self/mounts").find(path.string() + "/"), std::string::npos);
}

TEST(HarnessPacketParser, SplitsPacketsWhateverPiecesTheyArriveIn) {
  const Bytes video = pattern(1000, 1);
  const Bytes audio = pattern(3840, 2);
  Bytes stream = packetBytes(kVideoPacket, video);
  const Bytes second = packetBytes(kAudioPacket, audio);
  const Bytes empty = packetBytes(kVideoPacket, {});
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), empty.begin(), empty.end());
  // Checks packetBytes against literal bytes, so that a mistake it shared with the parser could
  // not pass. 1000 is 0x03e8 and 3840 is 0x0f00, both with the low byte first.
  ASSERT_EQ(Bytes(stream.begin(), stream.begin() + 5), (Bytes{0x01, 0xe8, 0x03, 0x00, 0x00}));
  ASSERT_EQ(Bytes(second.begin(), second.begin() + 5), (Bytes{0x02, 0x00, 0x0f, 0x00, 0x00}));

  // The fixed seed cuts the stream at the same places on every run, so a failure in the random
  // round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    PacketParser p;
    std::size_t at = 0;
    while (at < stream.size()) {
      // Round 0 feeds single bytes, round 1 the whole stream at once, round 2 pieces of 1 to 700
      // bytes. The stream has 1005 + 3845 + 5 = 4855 bytes, so round 2 takes at least seven pieces
      // and cuts both large packets. The last piece is shortened to what is left.
      const std::size_t piece = round == 0 ? 1 : round == 1 ? stream.size() : 1 + rng() % 700;
      const std::size_t n = std::min(piece, stream.size() - at);
      p.feed(std::span(stream.data() + at, n));
      at += n;
    }
    ASSERT_EQ(p.packets().size(), 3U) << "round " << round;
    EXPECT_EQ(p.packets()[0].kind, kVideoPacket);
    EXPECT_EQ(p.packets()[0].payload, video);
    EXPECT_EQ(p.packets()[1].kind, kAudioPacket);
    EXPECT_EQ(p.packets()[1].payload, audio);
    EXPECT_TRUE(p.packets()[2].payload.empty());
    EXPECT_EQ(p.pendingBytes(), 0U);
  }
}

// The packet has 5 + 16 = 21 bytes and arrives as 3, 10 and 8. The first cut falls inside the
// length field, the second after 8 of the 16 payload bytes. Pending bytes include the header,
// hence 3 and then 13, and they drop to 0 once the packet is complete.
TEST(HarnessPacketParser, KeepsAnIncompletePacketPending) {
  PacketParser p;
  const Bytes b = packetBytes(kAudioPacket, pattern(16, 3));
  p.feed(std::span(b.data(), 3));
  EXPECT_EQ(p.pendingBytes(), 3U);
  p.feed(std::span(b.data() + 3, 10));
  EXPECT_TRUE(p.packets().empty());
  EXPECT_EQ(p.pendingBytes(), 13U);
  p.feed(std::span(b.data() + 13, b.size() - 13));
  ASSERT_EQ(p.packets().size(), 1U);
  EXPECT_EQ(p.pendingBytes(), 0U);
}

TEST(HarnessMedia, Base64DecodesStrictly) {
  // Gives a refused input a text of its own, so it can be compared and printed like a decoded one.
  auto text = [](const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; };
  EXPECT_EQ(text(decodeBase64("TWFu")), "Man");
  EXPECT_EQ(text(decodeBase64("TWE=")), "Ma");
  EXPECT_EQ(text(decodeBase64("TQ==")), "M");
  EXPECT_EQ(text(decodeBase64("")), "");
  // The characters stand for 63, 62 and 60, which is 111111 111110 111100 in bits. Cut into eights
  // this gives ff and ef, with two zero bits left over. It also covers the two characters in which
  // the standard alphabet differs from the URL-safe one.
  EXPECT_EQ(decodeBase64("/+8="), (Bytes{0xff, 0xef}));
  // Each refusal has its own cause: a length that is no multiple of four, padding before the end
  // of a group, data after padding, a line break, and a character of the URL-safe alphabet.
  EXPECT_FALSE(decodeBase64("TWF"));
  EXPECT_FALSE(decodeBase64("TW=u"));
  EXPECT_FALSE(decodeBase64("TQ==TWFu"));
  EXPECT_FALSE(decodeBase64("TWFu\nTWFu"));
  EXPECT_FALSE(decodeBase64("TW-u"));
}

TEST(HarnessMedia, JpegSizeAndPixelsRoundTrip) {
  Image img;
  img.size = {200, 100};
  img.rgb.resize(200 * 100 * 3);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      const bool left = x < 100;
      // Rows follow each other from the top with three bytes a pixel, so the pixel at 50,50 starts
      // at (50 * 200 + 50) * 3 = 30150.
      const auto o = static_cast<std::size_t>((y * 200 + x) * 3);
      img.rgb[o] = left ? 0xd0 : 0x20;
      img.rgb[o + 1] = left ? 0x30 : 0xa0;
      img.rgb[o + 2] = left ? 0x20 : 0x40;
    }
  }
  const Bytes jpeg = encodeJpeg(img, 80);
  ASSERT_GE(jpeg.size(), 2U);
  EXPECT_EQ(jpeg[0], 0xff);
  EXPECT_EQ(jpeg[1], 0xd8);
  EXPECT_EQ(jpegFrameSize(jpeg), (Size{200, 100}));
  const auto decoded = decodeJpeg(jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size, (Size{200, 100}));
  // JPEG is lossy, so colours are compared with a tolerance of 10. Both points lie 50 pixels from
  // the border between the halves, where its compression artefacts do not reach. The last of the
  // three checks shows that the comparison can also fail: the two reds are 176 apart.
  EXPECT_TRUE(near(decoded->at(50, 50), 0xd03020, 10));
  EXPECT_TRUE(near(decoded->at(150, 50), 0x20a040, 10));
  EXPECT_FALSE(near(decoded->at(150, 50), 0xd03020, 10));

  // Twenty bytes still begin like a JPEG but cannot hold the 2-byte start marker and a whole
  // 19-byte header of a three-colour frame, so no size may come out.
  EXPECT_FALSE(jpegFrameSize(std::span(jpeg.data(), 20)));
  const Bytes notJpeg = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
  EXPECT_FALSE(jpegFrameSize(notJpeg));
  EXPECT_FALSE(decodeJpeg(notJpeg));
}

// The rows fix these rules: shrink to the box keeping the shape, never enlarge, round to a whole
// number, then take one off an odd result, with 2 as the least. For 3024x1964 in 2560x1440 the
// height decides: 3024 * 1440 / 1964 is 2217.2, rounded to 2217 and lowered to 2216. 801x601 in
// 320x180 gives 239.9, which becomes 240.
TEST(HarnessMedia, FitEvenSizeOracleMatchesTheDocumentedTable) {
  EXPECT_EQ(fitEvenSize(3840, 2160, 1280, 720), (Size{1280, 720}));
  EXPECT_EQ(fitEvenSize(2560, 1600, 1280, 720), (Size{1152, 720}));
  EXPECT_EQ(fitEvenSize(1366, 768, 1280, 720), (Size{1280, 720}));
  EXPECT_EQ(fitEvenSize(1000, 999, 1280, 720), (Size{720, 720}));
  EXPECT_EQ(fitEvenSize(3024, 1964, 2560, 1440), (Size{2216, 1440}));
  EXPECT_EQ(fitEvenSize(801, 601, 320, 180), (Size{240, 180}));
  EXPECT_EQ(fitEvenSize(100, 50, 320, 180), (Size{100, 50}));
  EXPECT_EQ(fitEvenSize(1023, 575, 2560, 1440), (Size{1022, 574}));
  EXPECT_EQ(fitEvenSize(20, 5, 10, 100), (Size{10, 2}));
  EXPECT_EQ(fitEvenSize(1, 1, 1280, 720), (Size{2, 2}));
  EXPECT_EQ(fitEvenSize(1920, 1080, 0, 720), (Size{2, 2}));
  // Here the request is limited first: a 100x100 box at 240 becomes 320x180 at 60, and 5000x5000
  // at 0 becomes 2560x1440 at 5. The source may also grow to twice its size, so 1512x982 counts as
  // 3024x1964 and ends at 2216x1440 like the row above.
  EXPECT_EQ(expectedReady(1280, 720, 100, 100, 240, false), "READY 320x180@60 audio=0");
  EXPECT_EQ(expectedReady(1512, 982, 5000, 5000, 0, true), "READY 2216x1440@5 audio=1");
}

TEST(HarnessMedia, ToneAnalysisMeasuresFrequencyAndLevel) {
  // One second of interleaved stereo, 48000 pairs, with the right channel at half the level of the
  // left. The RMS of a sine is its peak divided by the root of two, so about 0.354 and 0.177 are
  // expected. The count of zero crossings may be off by one at the ends of the range.
  std::vector<float> s;
  for (int i = 0; i < 48000; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
    s.push_back(v);
    s.push_back(v * 0.5f);
  }
  const auto t = analyseStereo(s);
  EXPECT_NEAR(t.seconds, 1.0, 1e-9);
  EXPECT_NEAR(t.risingZeroCrossingsPerSecondLeft, 440.0, 1.0);
  EXPECT_NEAR(t.risingZeroCrossingsPerSecondRight, 440.0, 1.0);
  EXPECT_NEAR(t.rmsLeft, 0.5 / std::numbers::sqrt2, 1e-3);
  EXPECT_NEAR(t.rmsRight, 0.25 / std::numbers::sqrt2, 1e-3);
  const auto silence = analyseStereo(std::vector<float>(96000, 0.0f));
  EXPECT_EQ(silence.rmsLeft, 0.0);
  EXPECT_EQ(silence.risingZeroCrossingsPerSecondLeft, 0.0);
}

TEST(HarnessServices, XvfbAcceptsOnlyItsCookieAndHasTheUsualExtensions) {
  Desktop d({.x = {.width = 1024, .height = 600}, .windowManager = false});
  EXPECT_EQ(d.x11().width(), 1024);
  EXPECT_EQ(d.x11().height(), 600);
  EXPECT_EQ(XConnection::open(d.xvfb().display(), std::nullopt), nullptr);
  Cookie wrong = d.xvfb().cookie();
  // Flipping every bit of the first byte makes the cookie differ from the real one whatever its
  // value was.
  wrong[0] ^= 0xff;
  EXPECT_EQ(XConnection::open(d.xvfb().display(), wrong), nullptr);
  for (const char* ext : {"MIT-SHM", "Composite", "RANDR", "XFIXES", "DAMAGE"}) {
    EXPECT_TRUE(d.x11().hasExtension(ext)) << ext;
  }
  // Without a window manager there is no EWMH client list at all.
  EXPECT_FALSE(d.x11().supportingWmCheck());
  EXPECT_TRUE(d.x11().clientList().empty());

  // A client given only the environment finds the server through XAUTHORITY.
  SpawnOptions s;
  s.argv = {"xwininfo", "-root"};
  s.env = d.env();
  const auto r = runToEnd(s, Millis(10000));
  ASSERT_TRUE(r.status && r.status->isExit(0)) << r.err;
  EXPECT_NE(r.out.find("Width: 1024"), std::string::npos) << r.out;
}

TEST(HarnessServices, XvfbCanRunWithoutShmAndComposite) {
  Desktop d({.x = {.withoutShm = true, .withoutComposite = true}, .windowManager = false});
  EXPECT_FALSE(d.x11().hasExtension("MIT-SHM"));
  EXPECT_FALSE(d.x11().hasExtension("Composite"));
  // An extension that was not switched off must still be found; otherwise a query that always said
  // no would pass the two checks above.
  EXPECT_TRUE(d.x11().hasExtension("RANDR"));
}

// Display numbers are shared by the whole machine and given again at once:
// another test's server may hold this one's number by the time it is asked,
// so what shows this server has ended is its own connection breaking, and its
// processes gone by their identity rather than their number.
TEST(HarnessServices, EverythingEndsWithItsOwner) {
  std::unique_ptr<XConnection> conn;
  std::filesystem::path dir;
  std::vector<ProcessIdentity> processes;
  {
    Desktop d({.tone = true});
    dir = d.dir().path();
    d.addWindow({});
    // A connection of the test's own, held outside the block, so it outlives the desktop. The sync
    // and the check after it prove that it works now; without them, finding it broken later would
    // prove nothing.
    conn = d.xvfb().connect();
    conn->sync();
    ASSERT_FALSE(conn->broken());
    // Identities have to be taken while the processes run. One that ends between the listing and
    // the lookup has none and is left out.
    for (const pid_t pid : startedHere()) {
      if (const auto p = processIdentity(pid)) processes.push_back(*p);
    }
    // The X server, openbox, the audio server, the tone and the window at least.
    ASSERT_GE(processes.size(), 5U);
  }
  // A client notices that its server has gone when it next talks to it, so the connection is used
  // once more before it is asked.
  conn->sync();
  EXPECT_TRUE(conn->broken()) << "the X server still answers its own connection";
  EXPECT_FALSE(std::filesystem::exists(dir));
  for (const auto& p : processes) EXPECT_FALSE(stillRuns(p)) << "process " << p.pid << " still runs";
  // A second search, by the folder's name, for processes that the list taken above may have
  // missed.
  EXPECT_EQ(processesMentioning(dir.string()), std::vector<pid_t>{});
}

// A child's descendants end with it, wherever they went: a child of its
// own, one that left for a session of its own, and one whose parent ended
// first (adopted by this process, which reaps it).
struct Descendant {
  const char* name;
  const char* script;  // prints the descendant's number, then goes on as the child
  // True when the script's subshell ends at once, so that the descendant loses its parent and this
  // process has to adopt it.
  bool orphan;
};
// GoogleTest finds this by the argument's type; without it a case would be printed as raw bytes,
// pointers included.
void PrintTo(const Descendant& d, std::ostream* os) { *os << d.name; }

class HarnessDescendants : public ::testing::TestWithParam<Descendant> {};

TEST_P(HarnessDescendants, EndWithTheirChild) {
  SpawnOptions s;
  // The shell turns into a sleep under the same process number, so the child stays alive until the
  // test ends it.
  s.argv = {"sh", "-c", std::string(GetParam().script) + "; exec sleep 300"};
  // Held in an optional so that reset() can run the destructor in the middle of the test.
  std::optional<Child> child(std::in_place, s);
  std::string buffer;
  const auto line = readLine(child->out(), buffer, Clock::now() + Millis(10000));
  ASSERT_TRUE(line);
  const pid_t pid = static_cast<pid_t>(std::stol(*line));
  const auto descendant = processIdentity(pid);
  ASSERT_TRUE(descendant);
  ASSERT_TRUE(stillRuns(*descendant));
  const auto parent = [&] {
    // The command name stands in brackets and may itself hold spaces or brackets, so fields are
    // read from after the last closing one: "12 (sleep) S 1" leaves "S 1". If the text is empty,
    // rfind gives npos, adding 2 wraps to 1, min makes it 0, and the result is parent 0.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    return ppid;
  };
  if (GetParam().orphan) {
    // Polled because the number is printed before the subshell ends. Linux hands an orphan to this
    // process only if it is a child subreaper or process 1.
    EXPECT_TRUE(waitUntil(Millis(10000), [&] { return parent() == ::getpid(); })) << "adopted by " << parent();
  }
  child.reset();
  EXPECT_FALSE(stillRuns(*descendant));
  // Reaped as well when it was this process's own.
  if (GetParam().orphan) {
    EXPECT_FALSE(processIdentity(pid));
  }
}

// In a shell without job control, a background command is no group leader, so setsid does not fork
// and $! is still the number of the sleep. In the last script the brackets make a subshell that
// ends right after its echo.
INSTANTIATE_TEST_SUITE_P(Kinds, HarnessDescendants,
                         ::testing::Values(Descendant{"OwnChild", "sleep 300 & echo $!", false},
                                           Descendant{"OwnSession", "setsid sleep 300 & echo $!", false},
                                           Descendant{"Orphan", "(sleep 300 & echo $!)", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Run by the test below in a child process, which has it end while its
// desktop runs.
TEST(HarnessDyingTest, DISABLED_EndsWithItsDesktopRunning) {
  // The desktop and its window must be up when diesWith is called. A process that aborts or is
  // killed runs no destructors, so the clean-up being tested cannot depend on them.
  Desktop d({.tone = true});
  d.addWindow({});
  diesWith(d.dir().path().string());
}

class HarnessServicesEndWithTheirTest : public ::testing::TestWithParam<TestEnd> {};

TEST_P(HarnessServicesEndWithTheirTest, HoweverItEnds) {
  // The test is named in full because its DISABLED_ prefix keeps it out of ordinary runs. Checking
  // how it ended and how many processes it started comes first, since a child that failed early
  // would leave nothing behind either.
  const auto o = runDyingTest("HarnessDyingTest.DISABLED_EndsWithItsDesktopRunning", GetParam());
  ASSERT_TRUE(o.status) << o.output;
  EXPECT_TRUE(o.endedAsAsked) << o.status->describe() << "\n" << o.output;
  // The X server, openbox, the audio server, the tone and the window at least.
  EXPECT_GE(o.started.size(), 5U) << o.output;
  EXPECT_EQ(o.left, std::vector<pid_t>{}) << o.output;
  // Its folder too, with whatever a service had mounted in it.
  EXPECT_FALSE(o.markerFolderLeft) << o.marker << "\n" << o.output;
}

INSTANTIATE_TEST_SUITE_P(Ends, HarnessServicesEndWithTheirTest,
                         ::testing::Values(TestEnd::failedAssertion, TestEnd::abort, TestEnd::killed),
                         [](const auto& info) { return testEndName(info.param); });

TEST(HarnessServices, TwoDesktopsGetTheirOwnDisplays) {
  Desktop a({.windowManager = false});
  Desktop b({.windowManager = false});
  EXPECT_NE(a.xvfb().display(), b.xvfb().display());
}

TEST(HarnessServices, OpenboxManagesTestWindowsWithTheirProperties) {
  Desktop d;
  ASSERT_TRUE(d.x11().supportingWmCheck());
  const std::string title = "Grüße — 日本語 ✓";
  TestWindow& w = d.addWindow(
      {.title = title, .rgb = 0xd03020, .width = 640, .height = 400, .x = 100, .y = 80, .windowClass = "vesk-utf8"});
  TestWindow& dock =
      d.addWindow({.title = "dock", .rgb = 0x202020, .width = 300, .height = 200, .x = 900, .y = 400, .type = "dock"});

  EXPECT_EQ(d.x11().property(w.id(), "_NET_WM_NAME"), title);
  // WM_CLASS holds the instance and the class, each closed by a null byte: 9 + 1 + 9 + 1 = 20. The
  // length is given because the string would otherwise stop at the first null.
  EXPECT_EQ(d.x11().property(w.id(), "WM_CLASS"), std::string("vesk-utf8\0vesk-utf8\0", 20));
  EXPECT_EQ(d.x11().property32(w.id(), "_NET_WM_WINDOW_TYPE"),
            std::vector<std::uint32_t>{d.x11().atom("_NET_WM_WINDOW_TYPE_NORMAL")});
  EXPECT_EQ(d.x11().property32(dock.id(), "_NET_WM_WINDOW_TYPE"),
            std::vector<std::uint32_t>{d.x11().atom("_NET_WM_WINDOW_TYPE_DOCK")});
  // A Latin-1 title is also there as a plain STRING.
  EXPECT_EQ(d.x11().property(dock.id(), "WM_NAME"), "dock");

  const auto g = d.x11().geometry(w.id());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 640);
  EXPECT_EQ(g->height, 400);
  // The middle of the 640x400 window, counted from where it really is, as a window manager may
  // place it elsewhere than at 100,80.
  EXPECT_EQ(d.x11().rootPixel(g->x + 320, g->y + 200), 0xd03020U);

  SpawnOptions s;
  s.argv = {"xwininfo", "-root", "-tree"};
  s.env = d.env();
  const auto r = runToEnd(s, Millis(10000));
  ASSERT_TRUE(r.status && r.status->isExit(0)) << r.err;
  char hexId[16];
  std::snprintf(hexId, sizeof hexId, "0x%x", static_cast<unsigned>(w.id()));
  EXPECT_NE(r.out.find(hexId), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("640x400"), std::string::npos) << r.out;

  w.setColor(0x20a040);
  // Read without waiting, so setColor must not return before the new colour is on the screen.
  EXPECT_EQ(d.x11().rootPixel(g->x + 320, g->y + 200), 0x20a040U);

  const auto st = w.close();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  // The window manager updates its client list in its own time after the window has gone, hence
  // the polling.
  EXPECT_TRUE(waitUntil(Millis(3000), [&] {
    const auto list = d.x11().clientList();
    return std::find(list.begin(), list.end(), w.id()) == list.end();
  }));
}

TEST(HarnessServices, AnimatedWindowChangesContentAllTheTime) {
  Desktop d;
  TestWindow& w = d.addWindow({.rgb = 0x101010, .width = 400, .height = 300, .x = 0, .y = 0, .animate = true});
  const auto g = d.x11().geometry(w.id());
  ASSERT_TRUE(g);
  // Forty pixels, ten apart, along the middle row of the window. Any one of them changing counts
  // as new content.
  auto row = [&] {
    std::vector<std::uint32_t> r;
    for (int x = 0; x < 400; x += 10) r.push_back(d.x11().rootPixel(g->x + x, g->y + 150));
    return r;
  };
  const auto first = row();
  EXPECT_TRUE(waitUntil(Millis(1000), [&] { return row() != first; }));
}

TEST(HarnessServices, NullSinkMonitorCarriesTheTone) {
  Desktop d({.windowManager = false, .tone = true});
  SpawnOptions def;
  def.argv = {"pactl", "get-default-sink"};
  def.env = d.env();
  const auto sink = runToEnd(def, Millis(5000));
  EXPECT_EQ(sink.out, std::string(PulseAudio::kSink) + "\n");

  SpawnOptions rec;
  rec.argv = {"parec",
              "-d",
              std::string(PulseAudio::kSink) + ".monitor",
              "--format=float32le",
              "--rate=48000",
              "--channels=2",
              "--raw",
              "--latency-msec=20"};
  rec.env = d.env();
  const auto r = runToEnd(rec, Millis(3000));  // ended by the timeout on purpose
  const auto samples = floatsFromBytes(std::span(reinterpret_cast<const std::uint8_t*>(r.out.data()), r.out.size()));
  ASSERT_GE(samples.size(), 2U * 48000) << "parec gave " << r.out.size() << " bytes: " << r.err;
  // Two floats make a frame, so this is the last second, clear of any silence at the start. last()
  // needs at least that many samples, which the assertion before it ensures.
  const auto t = analyseStereo(std::span(samples).last(2 * 48000));
  const double rms = TonePlayer::kAmplitude / std::numbers::sqrt2;
  EXPECT_NEAR(t.risingZeroCrossingsPerSecondLeft, TonePlayer::kFrequency, 44);
  EXPECT_NEAR(t.risingZeroCrossingsPerSecondRight, TonePlayer::kFrequency, 44);
  EXPECT_NEAR(t.rmsLeft, rms, rms * 0.2);
  EXPECT_NEAR(t.rmsRight, rms, rms * 0.2);
}

TEST(HarnessServices, EnvironmentWithoutAudioServerReachesNone) {
  Desktop d({.windowManager = false});
  SpawnOptions s;
  s.argv = {"pactl", "info"};
  s.env = d.env();
  const auto r = runToEnd(s, Millis(10000));
  // A status must exist before its value counts, so that a pactl that hung is not taken for one
  // that found no server.
  ASSERT_TRUE(r.status);
  EXPECT_FALSE(r.status->isExit(0)) << r.out;
}

}  // namespace
}  // namespace vesk::e2e
