// An unfriendly desktop: windows that appear and vanish while `list` looks at
// them, no window manager, an X server without MIT-SHM or without Composite.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "media.h"
#include "services.h"

namespace vesk::e2e {
namespace {

using Json = nlohmann::ordered_json;

constexpr Millis kReadyTimeout(10000);
constexpr Millis kFirstFrameTimeout(5000);

// The one JSON line of a listing that worked.
::testing::AssertionResult isGoodListing(const Completed& r, Json& j) {
  if (!r.status) return ::testing::AssertionFailure() << "list did not end";
  if (!r.status->isExit(0)) return ::testing::AssertionFailure() << r.status->describe() << ": " << r.err;
  if (!r.err.empty()) return ::testing::AssertionFailure() << "stderr: " << r.err;
  if (r.out.empty() || r.out.back() != '\n' || std::count(r.out.begin(), r.out.end(), '\n') != 1) {
    return ::testing::AssertionFailure() << "not one line: " << r.out.substr(0, 200);
  }
  j = Json::parse(r.out, nullptr, false);
  if (j.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << r.out.substr(0, 200);
  if (j.value("ok", false) != true) return ::testing::AssertionFailure() << "not ok: " << r.out.substr(0, 300);
  if (!j.at("sources").is_array() || j.at("sources").empty() || j.at("sources")[0].at("kind") != "display") {
    return ::testing::AssertionFailure() << "no display first: " << r.out.substr(0, 300);
  }
  return ::testing::AssertionSuccess();
}

bool lists(const Json& j, std::uint32_t window) {
  const auto& sources = j.at("sources");
  return std::any_of(sources.begin(), sources.end(),
                     [&](const Json& s) { return s.at("kind") == "window" && s.at("id") == window; });
}

// Opens and destroys top-level windows as fast as the X server takes them, on
// a connection of its own, until it is destroyed.
class WindowChurn {
 public:
  explicit WindowChurn(const Xvfb& x) : conn_(x.connect()) {
    thread_ = std::thread([this] { run(); });
  }
  WindowChurn(const WindowChurn&) = delete;
  WindowChurn& operator=(const WindowChurn&) = delete;
  ~WindowChurn() {
    stop_ = true;
    thread_.join();
  }
  long created() const { return created_.load(); }

 private:
  void run() {
    try {
      churn();
    } catch (const std::exception&) {
      // The connection broke; created() stops growing, which the test sees.
    }
  }

  void churn() {
    std::vector<xcb_window_t> live;
    std::mt19937 rng(11);
    while (!stop_ && !conn_->broken()) {
      const int n = static_cast<int>(created_.load() % 7);
      live.push_back(conn_->createTopLevel(40 + 30 * n, 40 + 20 * n, 420, 260, "churn " + std::to_string(n)));
      if (live.size() > kLive) {
        // A random one of them, so that lifetimes range from a moment to
        // long enough for the window manager and the listing to see some.
        const auto victim = live.begin() + static_cast<std::ptrdiff_t>(rng() % live.size());
        xcb_destroy_window(conn_->get(), *victim);
        live.erase(victim);
      }
      ++created_;
      // A round trip each time keeps the requests from piling up unread.
      conn_->sync();
    }
  }

  // At most this many at once, so that with the test's own window they stay
  // within the 16 windows a listing takes.
  static constexpr std::size_t kLive = 14;
  std::unique_ptr<XConnection> conn_;
  std::atomic<bool> stop_{false};
  std::atomic<long> created_{0};
  std::thread thread_;
};

TEST(ListFault, WindowsComingAndGoingAsFastAsTheyCanStillGiveOneValidLine) {
  Desktop d;
  TestWindow& steady = d.addWindow({.title = "Steady", .x = 700, .y = 300, .windowClass = "vesk-steady"});
  WindowChurn churn(d.xvfb());
  ASSERT_TRUE(waitUntil(Millis(5000), [&] { return churn.created() > 50; })) << "the churn did not start";
  Millis longest(0);
  int churnListed = 0;
  for (int run = 0; run < 20; ++run) {
    const long createdBefore = churn.created();
    const auto t0 = Clock::now();
    const auto r = runCapture({"list"}, d.env(), Millis(20000));
    longest = std::max(longest, std::chrono::duration_cast<Millis>(Clock::now() - t0));
    Json j;
    ASSERT_TRUE(isGoodListing(r, j)) << "run " << run;
    EXPECT_TRUE(lists(j, steady.id())) << "run " << run << ": the steady window is missing";
    EXPECT_GT(churn.created(), createdBefore) << "run " << run << ": no window came or went meanwhile";
    for (const auto& source : j.at("sources")) {
      if (source.at("title").get<std::string>().rfind("churn ", 0) == 0) ++churnListed;
    }
  }
  std::printf("[  FIGURE  ] %d short-lived windows made it into the 20 listings\n", churnListed);
  reportFigure("list among " + std::to_string(churn.created()) + " windows coming and going, slowest of 20 runs",
               longest);
  EXPECT_LT(longest.count(), 10000);
}

TEST(NoWindowManager, ListAndWindowStreamWork) {
  Desktop d({.windowManager = false});
  TestWindow& w = d.addWindow({.title = "Unmanaged", .rgb = 0xc04080, .windowClass = "vesk-unmanaged"});
  ASSERT_FALSE(d.x11().supportingWmCheck()) << "a window manager runs";
  Json j;
  ASSERT_TRUE(isGoodListing(runCapture({"list"}, d.env()), j));
  EXPECT_TRUE(lists(j, w.id())) << j.dump().substr(0, 300);

  CaptureStream s(streamCommand("window", w.id(), 1280, 720, 30, false), d.env());
  ASSERT_TRUE(s.waitForFirstErrLine(kReadyTimeout)) << s.errText();
  EXPECT_EQ(s.errLines().front(), "READY 1152x720@30 audio=0");
  ASSERT_TRUE(s.waitForFrames(1, kFirstFrameTimeout));
  const auto problem = frameProblem(*s.frames().front(), {1152, 720});
  EXPECT_FALSE(problem) << *problem;
  const auto img = decodeJpeg(s.frames().front()->payload);
  ASSERT_TRUE(img);
  EXPECT_TRUE(near(img->at(576, 360), 0xc04080, 30));
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
}

// Without MIT-SHM every grab is a plain GetImage; window streams work as
// well, and the tool makes no shared memory at all.
TEST(NoShm, WindowAndDisplayStreamsUseGetImage) {
  Desktop d({.x = {.withoutShm = true}});
  TestWindow& w = d.addWindow({.rgb = 0x40c0a0, .animate = true});
  ASSERT_FALSE(d.x11().hasExtension("MIT-SHM"));
  for (const bool window : {true, false}) {
    CaptureStream s(streamCommand(window ? "window" : "display", window ? w.id() : 0, 1280, 720, 30, false), d.env());
    ASSERT_TRUE(s.waitForFirstErrLine(kReadyTimeout)) << s.errText();
    const Size size = window ? Size{1152, 720} : Size{1280, 720};
    ASSERT_TRUE(s.waitForFrames(5, kFirstFrameTimeout)) << window;
    EXPECT_EQ(shmSegmentsCreatedBy(s.pid()).size(), 0U);
    for (const Packet* f : s.frames()) {
      const auto problem = frameProblem(*f, size);
      EXPECT_FALSE(problem) << *problem;
    }
    s.closeStdin();
    const auto st = s.waitExit(Millis(3000));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->isExit(0)) << st->describe();
  }
}

// Window capture reads the window's own Composite pixmap; without Composite
// there is none, and the stream refuses at set-up with a capture error that
// says why (display streams and `list` still work).
TEST(NoComposite, WindowStreamFailsWithAClearCaptureError) {
  Desktop d({.x = {.withoutComposite = true}});
  TestWindow& w = d.addWindow({});
  ASSERT_FALSE(d.x11().hasExtension("Composite"));
  const auto r = runCapture(streamCommand("window", w.id(), 1280, 720, 30, false), d.env());
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->isExit(5)) << r.status->describe() << ": " << r.err;
  EXPECT_EQ(r.err, "capture_error: window capture needs the X Composite extension, which the server does not offer\n");
  EXPECT_EQ(r.out, "");

  Json j;
  ASSERT_TRUE(isGoodListing(runCapture({"list"}, d.env()), j));
  EXPECT_TRUE(lists(j, w.id()));
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, false), d.env());
  ASSERT_TRUE(s.waitForFirstErrLine(kReadyTimeout));
  EXPECT_EQ(s.errLines().front(), "READY 1280x720@30 audio=0");
  EXPECT_TRUE(s.waitForFrames(1, kFirstFrameTimeout));
}

// An X server with two screens (":N.0" and ":N.1"). The tool serves the
// screen DISPLAY names, and only it: its monitors and its windows are listed,
// and streams capture from its root. The other screen needs a process of its
// own with DISPLAY naming it.
TEST(SecondScreen, ListAndStreamServeTheScreenDisplayNames) {
  Desktop d({.x = {.secondWidth = 800, .secondHeight = 600}, .windowManager = false});
  const std::string second = d.xvfb().display() + ".1";
  // A window on each screen.
  TestWindow& first = d.addWindow({.title = "On screen 0", .windowClass = "vesk-first"});
  SpawnOptions xmessage;
  xmessage.argv = {"xmessage", "-geometry", "400x200+100+100", "-title", "On screen 1", "vesk"};
  xmessage.env = d.xvfb().clientEnv();
  xmessage.env.set("DISPLAY", second);
  xmessage.out = Redirect::discard();
  xmessage.err = Redirect::discard();
  Child onSecond(xmessage);

  auto sizes = [](const Json& j, const std::string& kind) {
    std::vector<std::string> v;
    for (const auto& s : j.at("sources")) {
      if (s.at("kind") == kind) {
        v.push_back(s.at("title").get<std::string>() + " " + std::to_string(s.at("width").get<int>()) + "x" +
                    std::to_string(s.at("height").get<int>()));
      }
    }
    return v;
  };
  Json j0;
  ASSERT_TRUE(isGoodListing(runCapture({"list"}, d.env()), j0));
  EXPECT_EQ(sizes(j0, "display"), std::vector<std::string>{"Display 1 1280x720"});
  EXPECT_TRUE(lists(j0, first.id()));

  Env env1 = d.env();
  env1.set("DISPLAY", second);
  Json j1;
  const bool windowListed = waitUntil(
      Millis(5000), [&] { return isGoodListing(runCapture({"list"}, env1), j1) && sizes(j1, "window").size() == 1; });
  ASSERT_TRUE(windowListed) << j1.dump().substr(0, 300);
  EXPECT_EQ(sizes(j1, "display"), std::vector<std::string>{"Display 1 800x600"});
  EXPECT_EQ(sizes(j1, "window"), std::vector<std::string>{"On screen 1 400x200"});
  EXPECT_FALSE(lists(j1, first.id()));
  // Each listing leaves the other screen out.
  EXPECT_EQ(sizes(j0, "window"), std::vector<std::string>{"On screen 0 640x400"});

  // A stream of the second screen's display captures that screen.
  const std::uint64_t id = j1.at("sources")[0].at("id").get<std::uint64_t>();
  CaptureStream s(streamCommand("display", id, 1280, 720, 30, false), env1);
  ASSERT_TRUE(s.waitForFirstErrLine(kReadyTimeout)) << s.errText();
  EXPECT_EQ(s.errLines().front(), expectedReady(800, 600, 1280, 720, 30, false));
  ASSERT_TRUE(s.waitForFrames(1, kFirstFrameTimeout)) << s.errText();
  const auto problem = frameProblem(*s.frames().front(), fitEvenSize(1600, 1200, 1280, 720));
  EXPECT_FALSE(problem) << *problem;
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
}

// X servers whose screen is not 24-bit: depth 16 (5:6:5) and depth 30
// (10:10:10) are converted, so that list has thumbnails and streams work, in
// the right colours; depth 8 (PseudoColor) is refused with a clear reason.
TEST(ScreenDepth, SixteenAndThirtyBitScreensAreCapturedEightBitOnesRefusedClearly) {
  struct Case {
    int depth;
    bool supported;
  };
  for (const Case c : {Case{16, true}, Case{30, true}, Case{8, false}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    Desktop d({.x = {.width = 640, .height = 480, .depth = c.depth}, .windowManager = false});
    SpawnOptions root;
    root.argv = {"xsetroot", "-solid", "#d02020"};
    root.env = d.xvfb().clientEnv();
    const auto painted = runToEnd(root, Millis(10000));
    ASSERT_TRUE(painted.status && painted.status->isExit(0)) << painted.err;
    SpawnOptions xmessage;
    xmessage.argv = {"xmessage", "-geometry", "400x200+100+100", "-title", "Deep", "vesk"};
    xmessage.env = d.xvfb().clientEnv();
    xmessage.out = Redirect::discard();
    xmessage.err = Redirect::discard();
    Child window(xmessage);

    Json j;
    ASSERT_TRUE(waitUntil(Millis(5000), [&] {
      return isGoodListing(runCapture({"list"}, d.env()), j) && j.at("sources").size() == 2;
    })) << j.dump().substr(0, 300);
    const Json& display = j.at("sources")[0];
    const std::string thumb = display.at("thumb").get<std::string>();
    if (!c.supported) {
      EXPECT_EQ(thumb, "");
      const auto r = runCapture(streamCommand("display", 0, 640, 480, 10, false), d.env());
      ASSERT_TRUE(r.status);
      EXPECT_TRUE(r.status->isExit(5)) << r.status->describe();
      EXPECT_EQ(r.err,
                "capture_error: the screen uses a pixel format that cannot be captured (depth 8, 8 bits per pixel, "
                "PseudoColor, little-endian); only little-endian TrueColor of depth 16 (5:6:5), 24, 30 (10:10:10) "
                "or 32 is supported\n");
      continue;
    }
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_EQ(thumb.rfind(prefix, 0), 0U) << "no thumbnail: " << thumb.substr(0, 40);
    const auto bytes = decodeBase64(std::string_view(thumb).substr(prefix.size()));
    ASSERT_TRUE(bytes);
    const auto image = decodeJpeg(*bytes);
    ASSERT_TRUE(image);
    EXPECT_TRUE(near(image->at(20, 20), 0xd02020, 40));

    CaptureStream s(streamCommand("display", 0, 640, 480, 10, false), d.env());
    ASSERT_TRUE(s.waitForFirstErrLine(kReadyTimeout)) << s.errText();
    EXPECT_EQ(s.errLines().front(), "READY 640x480@10 audio=0");
    ASSERT_TRUE(s.waitForFrames(1, kFirstFrameTimeout)) << s.errText();
    const auto frame = decodeJpeg(s.frames().front()->payload);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(near(frame->at(40, 40), 0xd02020, 40));
    EXPECT_TRUE(near(frame->at(600, 440), 0xd02020, 40));
    s.closeStdin();
    ASSERT_TRUE(s.waitExit(Millis(3000)));

    // A window of the same depth, through Composite.
    const auto id = j.at("sources")[1].at("id").get<std::uint64_t>();
    CaptureStream w(streamCommand("window", id, 1280, 720, 10, false), d.env());
    ASSERT_TRUE(w.waitForFirstErrLine(kReadyTimeout)) << w.errText();
    EXPECT_EQ(w.errLines().front(), expectedReady(400, 200, 1280, 720, 10, false));
    ASSERT_TRUE(w.waitForFrames(1, kFirstFrameTimeout)) << w.errText();
    const auto problem = frameProblem(*w.frames().front(), fitEvenSize(800, 400, 1280, 720));
    EXPECT_FALSE(problem) << *problem;
    w.closeStdin();
    ASSERT_TRUE(w.waitExit(Millis(3000)));
  }
}

}  // namespace
}  // namespace vesk::e2e
