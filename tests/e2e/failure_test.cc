// vesk-capture where a service is missing or refuses: no X server, an X
// server that refuses the credentials, no audio server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "../backend/stuck_socket.h"
#include "capture.h"
#include "services.h"

namespace vesk::e2e {
namespace {

using Json = nlohmann::ordered_json;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A display number with no server: neither its socket file nor its abstract
// socket exists.
std::string deadDisplay() {
  std::ifstream unixSockets("/proc/net/unix");
  const std::string table((std::istreambuf_iterator<char>(unixSockets)), std::istreambuf_iterator<char>());
  std::mt19937 rng(std::random_device{}());
  for (;;) {
    const int n = 5000 + static_cast<int>(rng() % 4000);
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (!std::filesystem::exists(socket) && table.find(socket + "\n") == std::string::npos) {
      return std::string(":").append(std::to_string(n));
    }
  }
}

// Checks the one JSON line of a failed listing.
void expectFailedList(const Completed& r, bool permissionDenied) {
  ASSERT_TRUE(r.status) << "list did not end";
  EXPECT_TRUE(r.status->isExit(0)) << r.status->describe();
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_EQ(r.out.back(), '\n');
  const Json j = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j.at("ok"), false);
  EXPECT_EQ(j.at("permissionDenied"), permissionDenied) << r.out;
  EXPECT_TRUE(j.at("error").is_string());
  EXPECT_NE(j.at("error"), "") << "no description";
  EXPECT_EQ(j.at("sources"), Json::array());
}

// One "capture_error: <description>" line, status 5, no packets.
void expectCaptureError(const Completed& r) {
  ASSERT_TRUE(r.status) << "stream did not end";
  EXPECT_TRUE(r.status->isExit(5)) << r.status->describe() << "; stderr: " << r.err;
  const std::string prefix = "capture_error: ";
  EXPECT_EQ(r.err.rfind(prefix, 0), 0U) << r.err;
  EXPECT_GT(r.err.size(), prefix.size() + 1) << "no description";
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.out, "");
}

struct NoServerCase {
  const char* name;
  bool displaySet;
};

void PrintTo(const NoServerCase& c, std::ostream* os) { *os << c.name; }

class WithoutXServer : public ::testing::TestWithParam<NoServerCase> {
 protected:
  Env env() {
    Env e = withoutAudioServer(dir_, Env::base());
    e.set("HOME", dir_.path().string());
    e.set("XAUTHORITY", (dir_ / "no-xauthority").string());
    if (GetParam().displaySet) e.set("DISPLAY", deadDisplay());
    return e;
  }
  TempDir dir_;
};

TEST_P(WithoutXServer, ListReportsTheFailureInItsLine) { expectFailedList(runCapture({"list"}, env()), false); }

TEST_P(WithoutXServer, StreamFailsWithACaptureError) {
  expectCaptureError(runCapture({"stream", "display", "0", "1280", "720", "30", "0"}, env()));
  expectCaptureError(runCapture({"stream", "window", "4194304", "1280", "720", "30", "0"}, env()));
}

INSTANTIATE_TEST_SUITE_P(Displays, WithoutXServer,
                         ::testing::Values(NoServerCase{"DeadDisplay", true}, NoServerCase{"NoDisplay", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// On X11 the refusal of the connection's credentials is what stands for a
// missing screen-recording permission.
TEST(RefusedCredentials, ListSaysPermissionDeniedAndStreamFails) {
  Desktop d({.windowManager = false});
  const auto wrongAuth = d.dir() / "wrong-xauthority";
  Cookie wrong = d.xvfb().cookie();
  wrong[0] ^= 0x5a;
  std::string hex;
  for (auto b : wrong) {
    char t[3];
    std::snprintf(t, sizeof t, "%02x", b);
    hex += t;
  }
  SpawnOptions add;
  add.argv = {"xauth", "-q", "-f", wrongAuth.string(), "add", d.xvfb().display(), "MIT-MAGIC-COOKIE-1", hex};
  const auto added = runToEnd(add, Millis(10000));
  ASSERT_TRUE(added.status && added.status->isExit(0)) << added.err;
  Env e = d.env();
  e.set("XAUTHORITY", wrongAuth.string());

  const auto list = runCapture({"list"}, e);
  expectFailedList(list, true);
  const auto stream = runCapture({"stream", "display", "0", "1280", "720", "30", "0"}, e);
  expectCaptureError(stream);
  EXPECT_NE(lower(stream.err).find("permission"), std::string::npos) << stream.err;
}

TEST(WithoutAudioServer, AudioStreamFailsAndVideoStreamWorks) {
  Desktop d;  // its environment names an audio server socket where none listens
  d.addWindow({.animate = true});
  expectCaptureError(runCapture({"stream", "display", "0", "1280", "720", "30", "1"}, d.env()));

  CaptureStream s({"stream", "display", "0", "1280", "720", "30", "0"}, d.env());
  ASSERT_TRUE(s.waitForFirstErrLine(Millis(10000)));
  EXPECT_EQ(s.errLines().front(), "READY 1280x720@30 audio=0");
  EXPECT_TRUE(s.waitForFrames(1, Millis(5000)));
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
}

// WAYLAND_DISPLAY names a compositor that is stuck: its socket never
// accepts (the listen queue is full). The choice gives up on it within its
// 1.5 s and X11 serves; before, connect(2) waited for good.
TEST(StuckCompositor, ListAndStreamFallBackToX11WithinTheChoicesTime) {
  Desktop d({.windowManager = false});
  backend::StuckSocket stuck;
  ASSERT_TRUE(stuck.full());
  Env env = d.env();
  env.set("WAYLAND_DISPLAY", stuck.path());

  const auto start = Clock::now();
  const auto r = runCapture({"list"}, env, Millis(10000));
  const auto took = std::chrono::duration_cast<Millis>(Clock::now() - start);
  ASSERT_TRUE(r.status) << "list did not end";
  reportFigure("list with a compositor that never accepts, ended after", took);
  EXPECT_TRUE(r.status->isExit(0)) << r.status->describe();
  EXPECT_EQ(r.err, "");
  const Json j = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j.at("ok"), true) << r.out.substr(0, 300);
  EXPECT_LT(took.count(), 3000);

  const auto streamStart = Clock::now();
  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, false), env);
  ASSERT_TRUE(s.waitForFirstErrLine(Millis(10000))) << s.errText();
  reportFigure("stream with a compositor that never accepts, READY after",
               std::chrono::duration_cast<Millis>(Clock::now() - streamStart));
  EXPECT_EQ(s.errLines().front(), "READY 1280x720@30 audio=0");
  ASSERT_TRUE(s.waitForFrames(1, Millis(5000)));
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_EQ(s.errText(), "READY 1280x720@30 audio=0\n");
}

// WAYLAND_DISPLAY set without XDG_RUNTIME_DIR: libwayland would write "error:
// XDG_RUNTIME_DIR is invalid or not set in the environment." on standard
// error, which carries status lines only. Nothing but the lines: none for
// list, READY alone for a stream, and the reason inside the error when X11
// fails too.
TEST(WaylandWithoutRuntimeDirectory, StandardErrorCarriesOnlyTheStatusLines) {
  Desktop d({.windowManager = false});
  Env env = d.env();
  env.set("WAYLAND_DISPLAY", "wayland-vesk-absent").unset("XDG_RUNTIME_DIR");
  const auto r = runCapture({"list"}, env);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->isExit(0)) << r.status->describe();
  EXPECT_EQ(r.err, "");
  const Json j = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j.at("ok"), true);

  CaptureStream s(streamCommand("display", 0, 1280, 720, 30, false), env);
  ASSERT_TRUE(s.waitForFirstErrLine(Millis(10000))) << s.errText();
  ASSERT_TRUE(s.waitForFrames(1, Millis(5000)));
  s.closeStdin();
  const auto st = s.waitExit(Millis(3000));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isExit(0)) << st->describe();
  EXPECT_EQ(s.errText(), "READY 1280x720@30 audio=0\n");

  // No X server either: the reason is in the list's error.
  Env neither = Env::base();
  neither.set("WAYLAND_DISPLAY", "wayland-vesk-absent").set("DISPLAY", deadDisplay());
  const auto failed = runCapture({"list"}, neither);
  ASSERT_TRUE(failed.status);
  EXPECT_TRUE(failed.status->isExit(0)) << failed.status->describe();
  EXPECT_EQ(failed.err, "");
  const Json f = Json::parse(failed.out, nullptr, false);
  ASSERT_FALSE(f.is_discarded()) << failed.out;
  EXPECT_EQ(f.at("ok"), false);
  EXPECT_NE(f.at("error").get<std::string>().find("XDG_RUNTIME_DIR is invalid or not set"), std::string::npos)
      << f.at("error");
}

}  // namespace
}  // namespace vesk::e2e
