// The ScreenCast portal path of the real binary: the real portal frontend
// (xdg-desktop-portal) on the headless GNOME session, with a test double of
// a portal backend in place of the desktop's dialog. The double approves,
// cancels or fails where a dialog would ask, and counts its dialogs; what it
// shares is mutter's monitor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "capture.h"
#include "dying_test.h"
#include "media.h"
#include "mutter_session.h"
#include "wayland_support.h"

namespace vesk::e2e::gnome {
namespace {

using Json = nlohmann::ordered_json;
using wayland::decodedFrame;
using wayland::describe;
using wayland::kFrameTimeout;

constexpr std::uint32_t kRed = 0xd02020;
constexpr std::uint64_t kPickerId = 1;

std::string readText(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The token kept for the window picker, or empty.
std::string keptToken(const MutterSession& s) {
  std::istringstream lines(readText(s.tokenFolder() / "restore-tokens"));
  std::string key;
  std::string token;
  while (lines >> key >> token) {
    if (key == "window:1") return token;
  }
  return {};
}

void keepToken(const MutterSession& s, const std::string& token) {
  std::filesystem::create_directories(s.tokenFolder());
  std::ofstream(s.tokenFolder() / "restore-tokens") << "window:1 " << token << "\n";
}

// Streams the window picker until a frame shows the red window, then ends it.
void streamsTheWindow(const MutterSession& session) {
  CaptureStream s(streamCommand("window", kPickerId, 1280, 720, 30, false), session.clientEnv());
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  const Image frame = decodedFrame(*s.frames().front(), {1280, 720});
  EXPECT_TRUE(near(frame.at(640, 360), kRed, 24)) << describe(frame.at(640, 360));
  s.closeStdin();
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_EQ(s.errLines().size(), 1u) << s.errText();
}

class GnomePortal : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.emplace();
    session_->openWindow("red", kRed, true);
    session_->startPortal();
  }
  MutterSession& session() { return *session_; }

 private:
  std::optional<MutterSession> session_;
};

TEST_F(GnomePortal, TheListOffersThePickerBesideTheMonitor) {
  const auto r = runCapture({"list"}, session().clientEnv());
  ASSERT_TRUE(r.status && r.status->isExit(0)) << r.err;
  const Json j = Json::parse(r.out);
  ASSERT_TRUE(j.value("ok", false)) << r.out.substr(0, 300);
  const auto& sources = j.at("sources");
  ASSERT_EQ(sources.size(), 2u) << r.out.substr(0, 300);
  EXPECT_EQ(sources[0].at("kind"), "display");
  const Json picker = sources[1];
  EXPECT_EQ(picker.at("id"), kPickerId);
  EXPECT_EQ(picker.at("kind"), "window");
  EXPECT_EQ(picker.at("title"), "Choose a window");
  EXPECT_EQ(picker.at("app"), "");
  EXPECT_EQ(picker.at("width"), kMonitorWidth);
  EXPECT_EQ(picker.at("height"), kMonitorHeight);
  EXPECT_EQ(picker.at("thumb"), "");
  EXPECT_EQ(session().portalDialogs(), 0) << "listing never asks";
}

// A portal that never answers costs the list its bounded wait, not a hang:
// mutter's monitor is listed, the picker is not.
TEST_F(GnomePortal, AHungPortalLeavesTheMonitorsListed) {
  session().freezePortal(true);
  const auto started = Clock::now();
  const auto r = runCapture({"list"}, session().clientEnv());
  const auto took = Clock::now() - started;
  session().freezePortal(false);
  ASSERT_TRUE(r.status && r.status->isExit(0)) << r.err;
  reportFigure("list with a hung portal", std::chrono::duration_cast<Millis>(took));
  EXPECT_LT(took, Millis(5000));
  const Json j = Json::parse(r.out);
  ASSERT_TRUE(j.value("ok", false)) << r.out.substr(0, 300);
  ASSERT_EQ(j.at("sources").size(), 1u) << r.out.substr(0, 300);
  EXPECT_EQ(j.at("sources")[0].at("kind"), "display");
}

TEST_F(GnomePortal, AnApprovedChoiceIsKeptAndNeverAskedForAgain) {
  streamsTheWindow(session());
  EXPECT_EQ(session().portalDialogs(), 1);
  const std::string token = keptToken(session());
  EXPECT_FALSE(token.empty());
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat(session().tokenFolder().c_str(), &folder), 0);
  ASSERT_EQ(::stat((session().tokenFolder() / "restore-tokens").c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(readText(session().tokenFolder() / "restore-tokens"), "window:1 " + token + "\n") << "nothing else kept";

  // Even a dialog that would now refuse is not shown: the kept choice serves.
  session().setPortalAnswer("cancel");
  streamsTheWindow(session());
  streamsTheWindow(session());
  EXPECT_EQ(session().portalDialogs(), 1);
  // A stream shows the pointer as the compositor paints it, every time.
  EXPECT_EQ(session().portalCursorModes(), (std::vector<int>{2, 2, 2}));
}

// The user stops the sharing from the desktop (its indicator): the cast's
// node goes while the compositor stays, and the stream ends by itself.
TEST_F(GnomePortal, TheDesktopEndingTheCastStopsTheStreamWithAStopLine) {
  CaptureStream s(streamCommand("window", kPickerId, 1280, 720, 30, false), session().clientEnv());
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout));
  const auto ended = Clock::now();
  session().endPortalCasts();
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st) << "still running after the cast ended";
  reportFigure("portal cast ended to exit", std::chrono::duration_cast<Millis>(Clock::now() - ended));
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  const auto lines = s.errLines();
  ASSERT_EQ(lines.size(), 2u) << s.errText();
  EXPECT_EQ(lines[1], "vesk-capture stopped: the screen cast of the chosen window ended");
}

TEST_F(GnomePortal, ADismissedDialogIsARefusedPermissionAndAFailedPortalACaptureError) {
  struct Case {
    const char* answer;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"cancel", 3, "permission_denied\n"},
      {"fail", 5,
       "capture_error: the ScreenCast portal failed: the ScreenCast portal could not start the screen cast\n"},
  };
  int dialogs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    session().setPortalAnswer(c.answer);
    const auto r = runCapture(streamCommand("window", kPickerId, 1280, 720, 30, false), session().clientEnv());
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.status->isExit(c.status)) << r.status->describe();
    EXPECT_EQ(r.err, c.line);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(session().portalDialogs(), ++dialogs);
    EXPECT_TRUE(keptToken(session()).empty());
  }
}

TEST_F(GnomePortal, APreSeededChoiceStreamsWithoutADialog) {
  const std::string token = "5f0c6a8e-2d3b-4c1e-9a7f-0b1c2d3e4f50";
  session().seedPermission(token);
  keepToken(session(), token);
  streamsTheWindow(session());
  EXPECT_EQ(session().portalDialogs(), 0);
}

TEST_F(GnomePortal, ATokenThePortalDoesNotKnowAsksOnceThenNeverAgain) {
  keepToken(session(), "00000000-0000-4000-8000-000000000000");
  streamsTheWindow(session());
  EXPECT_EQ(session().portalDialogs(), 1);
  const std::string fresh = keptToken(session());
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, "00000000-0000-4000-8000-000000000000");
  streamsTheWindow(session());
  EXPECT_EQ(session().portalDialogs(), 1);
}

}  // namespace
}  // namespace vesk::e2e::gnome

namespace vesk::e2e::gnome {
namespace {

// gnome-shell: a window picked through the portal streams that window alone.
// Mutter sends a window's cast in a monitor-sized buffer with the window at
// its top left and crop metadata around it; without the crop the frames
// would be mostly the empty rest of the buffer.
TEST(GnomeShellPortal, AWindowPickedThroughThePortalStreamsThatWindowsPixels) {
  MutterSession session(Compositor::shell);
  session.openWindow("redwin", kRed, false);
  session.startPortal(PortalDouble{"redwin"});
  CaptureStream s(streamCommand("window", kPickerId, 1280, 720, 30, false), session.clientEnv());
  ASSERT_TRUE(announces(s, "READY 1280x720@30 audio=0"));
  ASSERT_TRUE(s.waitForFrames(1, kFrameTimeout)) << s.errText();
  const Image frame = decodedFrame(*s.frames().back(), {1280, 720});
  for (const auto& [x, y] :
       {std::pair{640, 360}, std::pair{20, 20}, std::pair{1260, 20}, std::pair{20, 700}, std::pair{1260, 700}}) {
    EXPECT_TRUE(near(frame.at(x, y), kRed, 40)) << describe(frame.at(x, y)) << " at " << x << "," << y;
  }
  EXPECT_EQ(session.portalDialogs(), 1);
  s.closeStdin();
  const auto st = s.waitExit(Millis(5000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
}

// Run by the test below in a child process, which has it end while its
// desktop runs: gnome-shell, its portal and a window, and the services its
// bus started on demand (some in sessions of their own).
TEST(GnomeDyingTest, DISABLED_EndsWithItsDesktopRunning) {
  MutterSession session(Compositor::shell);
  session.openWindow("redwin", kRed, false);
  session.startPortal(PortalDouble{"redwin"});
  diesWith(session.runtimeDir().string());
}

class GnomeServicesEndWithTheirTest : public ::testing::TestWithParam<TestEnd> {};

TEST_P(GnomeServicesEndWithTheirTest, HoweverItEnds) {
  const auto o = runDyingTest("GnomeDyingTest.DISABLED_EndsWithItsDesktopRunning", GetParam());
  ASSERT_TRUE(o.status) << o.output;
  EXPECT_TRUE(o.endedAsAsked) << o.status->describe() << "\n" << o.output;
  // Two buses, pipewire, wireplumber, pipewire-pulse, the tone, gnome-shell,
  // the window, the portal and its double at least.
  EXPECT_GE(o.started.size(), 10U) << o.output;
  EXPECT_EQ(o.left, std::vector<pid_t>{}) << o.output;
}

INSTANTIATE_TEST_SUITE_P(Ends, GnomeServicesEndWithTheirTest,
                         ::testing::Values(TestEnd::failedAssertion, TestEnd::abort, TestEnd::killed),
                         [](const auto& info) { return testEndName(info.param); });

}  // namespace
}  // namespace vesk::e2e::gnome
