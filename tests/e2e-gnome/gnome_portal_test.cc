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
#include "files.h"
#include "media.h"
#include "mutter_session.h"
#include "platform/dbus/session_bus.h"
#include "platform/portal/portal_screencast.h"
#include "platform/portal/restore_tokens.h"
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
  // Each choice is asked to be kept until revoked.
  EXPECT_EQ(session().portalPersistModes(), (std::vector<int>{2, 2, 2}));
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

// The user says no to a choice the kept token no longer restores: the
// token goes with it, and the next stream asks afresh.
TEST_F(GnomePortal, ADismissedDialogForgetsTheKeptToken) {
  keepToken(session(), "00000000-0000-4000-8000-000000000000");
  session().setPortalAnswer("cancel");
  const auto r = runCapture(streamCommand("window", kPickerId, 1280, 720, 30, false), session().clientEnv());
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->isExit(3)) << r.status->describe();
  EXPECT_EQ(r.err, "permission_denied\n");
  EXPECT_EQ(session().portalDialogs(), 1);
  EXPECT_TRUE(keptToken(session()).empty()) << readText(session().tokenFolder() / "restore-tokens");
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

// A kept token that is no UUID (the portal refuses such a token at once) is
// not handed to the portal: the dialog shows once, its token replaces it.
TEST_F(GnomePortal, AKeptTokenThatIsNoUuidAsksOnceThenNeverAgain) {
  keepToken(session(), "not-a-uuid");
  streamsTheWindow(session());
  EXPECT_EQ(session().portalDialogs(), 1);
  const std::string fresh = keptToken(session());
  EXPECT_TRUE(platform::portal::isUuid(fresh)) << fresh;
  streamsTheWindow(session());
  EXPECT_EQ(session().portalDialogs(), 1);
}

// A portal that refuses the kept token when the sources are selected: the
// token is dropped and the choice asked for once, in the same stream.
TEST_F(GnomePortal, ATokenRefusedWhenTheSourcesAreSelectedIsReplacedThroughOneDialog) {
  const std::string token = "5f0c6a8e-2d3b-4c1e-9a7f-0b1c2d3e4f50";
  session().seedPermission(token);
  keepToken(session(), token);
  session().setPortalAnswer("refuse-restore");
  streamsTheWindow(session());
  EXPECT_EQ(session().portalDialogs(), 1);
  const std::string fresh = keptToken(session());
  EXPECT_TRUE(platform::portal::isUuid(fresh)) << fresh;
  EXPECT_NE(fresh, token);
  session().setPortalAnswer("approve");
  streamsTheWindow(session());
  EXPECT_EQ(session().portalDialogs(), 1);
}

// Where the token file cannot be written (its place taken by a folder, or the
// state folder by a file) the choice cannot be kept: every stream still
// works and shows the dialog, which is asked not to offer remembering it,
// and nothing but the status lines reaches standard error.
TEST_F(GnomePortal, WhereTheTokenFileCannotBeWrittenEveryStreamWorksAndAsksWithoutKeeping) {
  struct Case {
    const char* name;
    void (*block)(const std::filesystem::path& folder);
  };
  const Case cases[] = {
      {"the token file's place is a folder",
       [](const std::filesystem::path& folder) { std::filesystem::create_directories(folder / "restore-tokens"); }},
      {"the state folder's place is a file",
       [](const std::filesystem::path& folder) {
         std::filesystem::remove_all(folder);
         std::filesystem::create_directories(folder.parent_path());
         std::ofstream(folder) << "not a folder\n";
       }},
  };
  int dialogs = 0;
  std::vector<int> persist;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.block(session().tokenFolder());
    for (int stream = 0; stream < 2; ++stream) {
      streamsTheWindow(session());
      EXPECT_EQ(session().portalDialogs(), ++dialogs);
      persist.push_back(0);
      EXPECT_EQ(session().portalPersistModes(), persist);
    }
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(session().tokenFolder()));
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
  // Its folder too, with whatever a service had mounted in it.
  EXPECT_FALSE(o.markerFolderLeft) << o.marker << "\n" << o.output;
}

INSTANTIATE_TEST_SUITE_P(Ends, GnomeServicesEndWithTheirTest,
                         ::testing::Values(TestEnd::failedAssertion, TestEnd::abort, TestEnd::killed),
                         [](const auto& info) { return testEndName(info.param); });

}  // namespace
}  // namespace vesk::e2e::gnome

namespace vesk::e2e::gnome {
namespace {

// A host that gives up while the dialog is still open (end of input) has
// the tool gone at once, as for any stop: the portal's request is closed,
// which puts its dialog away, and so is the session. Nothing is said (no
// READY: the capture never ran), nothing is kept.
TEST_F(GnomePortal, EndOfInputWhileTheDialogIsOpenEndsTheToolAtOnce) {
  session().setPortalAnswer("hang");
  for (const bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "audio" : "no audio");
    const std::size_t closesBefore = session().portalCloses().size();
    const int dialogsBefore = session().portalDialogs();
    CaptureStream s(streamCommand("window", kPickerId, 1280, 720, 30, audio), session().clientEnv());
    ASSERT_TRUE(wayland::waitFor(Millis(5000), [&] { return session().portalDialogs() == dialogsBefore + 1; }));
    s.pumpFor(Millis(1000));
    ASSERT_FALSE(s.exitStatus());
    const auto ended = Clock::now();
    s.closeStdin();
    const auto st = s.waitExit(Millis(10000));
    const auto took = Clock::now() - ended;
    ASSERT_TRUE(st) << "still running 10 s after the end of input";
    reportFigure(std::string("end of input during the dialog to exit, audio ") + (audio ? "on" : "off"),
                 std::chrono::duration_cast<Millis>(took));
    EXPECT_LT(took, Millis(1000));
    EXPECT_TRUE(st->isExit(0)) << st->describe();
    EXPECT_EQ(s.errText(), "");
    EXPECT_TRUE(s.packets().empty());
    EXPECT_TRUE(wayland::waitFor(Millis(2000), [&] { return session().portalCloses().size() >= closesBefore + 2; }));
    const auto closes = session().portalCloses();
    EXPECT_EQ(std::vector<std::string>(closes.begin() + static_cast<std::ptrdiff_t>(closesBefore), closes.end()),
              (std::vector<std::string>{"request", "session"}));
    EXPECT_TRUE(keptToken(session()).empty());
  }
}

// Some desktops ask at SelectSources: a dismissal there is a refusal too,
// and a failure there a capture error.
TEST_F(GnomePortal, ADismissalOrFailureAtSelectingTheSourcesIsTakenAsAtTheDialog) {
  struct Case {
    const char* answer;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"cancel-select", 3, "permission_denied\n"},
      {"fail-select", 5,
       "capture_error: the ScreenCast portal failed: the ScreenCast portal could not select what to share\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    session().setPortalAnswer(c.answer);
    const auto r = runCapture(streamCommand("window", kPickerId, 1280, 720, 30, false), session().clientEnv());
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.status->isExit(c.status)) << r.status->describe();
    EXPECT_EQ(r.err, c.line);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(session().portalDialogs(), 0) << "no Start after a refusal at SelectSources";
  }
}

}  // namespace
}  // namespace vesk::e2e::gnome

namespace vesk::e2e::gnome {
namespace {

// The portal's calls in-process: a dialog nobody answers is given up when
// its time is up, and the request and the session are closed, so that the
// desktop puts the dialog away.
TEST(PortalPieces, AnUnansweredRequestIsClosedWhenItsTimeIsUp) {
  MutterSession session;
  session.startPortal();
  session.setPortalAnswer("hang");
  auto bus = platform::dbus::BusConnection::open(session.busAddress(), Millis(3000));
  ASSERT_TRUE(bus) << bus.error().localizedDescription;
  platform::portal::PortalCast::Request request;
  request.choiceTimeout = Millis(1000);
  const auto asked = Clock::now();
  auto cast = platform::portal::PortalCast::start(**bus, request);
  const auto took = Clock::now() - asked;
  ASSERT_FALSE(cast);
  EXPECT_EQ(cast.error().kind, platform::portal::PortalRefusal::Kind::failed);
  EXPECT_EQ(cast.error().reason, "nobody answered the screen-sharing dialog within 1 s");
  EXPECT_GE(took, Millis(1000));
  EXPECT_LT(took, Millis(3000));
  EXPECT_EQ(session.portalDialogs(), 1);
  EXPECT_TRUE(wayland::waitFor(Millis(2000), [&] { return session.portalCloses().size() >= 2; }));
  EXPECT_EQ(session.portalCloses(), (std::vector<std::string>{"request", "session"}))
      << "with the connection still open";
}

}  // namespace
}  // namespace vesk::e2e::gnome

namespace vesk::e2e::gnome {
namespace {

// A portal that sends an answer of another form before the real one (a
// frontend double): the odd one is ignored, not read as an answer, and
// the real ones start the cast.
TEST(PortalPieces, AnswersOfAnotherFormAreIgnored) {
  wayland::PipeWireTone bus(false);
  const auto log = bus.runtimeDir() / "frontend.log";
  SpawnOptions o;
  o.argv = {"/usr/bin/python3", VESK_PORTAL_FRONTEND_DOUBLE_PATH};
  o.env = bus.serverEnv();
  o.out = Redirect::toFile(log);
  o.err = Redirect::toFile(log);
  Child frontend(o);
  ASSERT_TRUE(wayland::waitFor(Millis(10000), [&] { return readFile(log).find("ready") != std::string::npos; }))
      << readFile(log);
  auto connection = platform::dbus::BusConnection::open(*bus.serverEnv().get("DBUS_SESSION_BUS_ADDRESS"), Millis(3000));
  ASSERT_TRUE(connection) << connection.error().localizedDescription;
  platform::portal::PortalCast::Request request;
  request.setUpTimeout = Millis(3000);
  request.choiceTimeout = Millis(3000);
  auto cast = platform::portal::PortalCast::start(**connection, request);
  ASSERT_TRUE(cast) << cast.error().reason;
  EXPECT_EQ(cast->nodeId(), 4242u);
  EXPECT_EQ(cast->width(), 640);
  EXPECT_EQ(cast->height(), 480);
}

}  // namespace
}  // namespace vesk::e2e::gnome
