// The run-time choice between the Wayland and the X11 capture services:
// nothing is probed or made before first use, the probe runs once, the chosen
// service serves, and a named but unusable compositor with a failing fallback
// gives one error naming both.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux_platform/backend_choice.h"
#include "platform/platform.h"
#include "platform/wayland/compositor_probe.h"
#include "platform/wayland_client/wayland_connection.h"
#include "platform/x11/x11_capture_service.h"
#include "stuck_socket.h"
#include "x_server.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using ContentResult = Result<std::shared_ptr<const ShareableContent>>;
using wayland::CompositorProbe;
using wayland::probeCompositor;

// A service that answers content requests with a fixed result and counts them.
class ScriptedService final : public CaptureService {
 public:
  // A set `failure` makes each content request fail with that text, and the other two arguments
  // then go unused. Otherwise a request succeeds with `displays` default-made displays and the
  // withheld text, which may be given together with zero displays.
  explicit ScriptedService(std::optional<std::string> failure, int displays = 0, std::string displaysWithheld = {})
      : failure_(std::move(failure)), displays_(displays), displaysWithheld_(std::move(displaysWithheld)) {}
  bool preflightScreenCaptureAccess() override { return true; }
  bool requestScreenCaptureAccess() override { return true; }
  void getShareableContent(bool, bool, std::function<void(ContentResult)> completion) override {
    // Counted before the answer and in an atomic, because one test sends requests from eight
    // threads at once.
    ++requests;
    if (failure_) {
      // The completion runs on the calling thread before this method returns, so contentOf finds
      // its future ready without waiting.
      completion(base::unexpected(Error{*failure_}));
      return;
    }
    auto content = std::make_shared<ShareableContent>();
    for (int i = 0; i < displays_; ++i) content->displays.push_back(std::make_shared<Display>());
    content->displaysWithheld = displaysWithheld_;
    completion(std::shared_ptr<const ShareableContent>(std::move(content)));
  }
  std::shared_ptr<ContentFilter> makeDisplayFilter(const std::shared_ptr<const Display>&,
                                                   std::span<const std::shared_ptr<const Window>>) override {
    // The tests here ask for content and support flags but start no capture, so a null filter or
    // stream is not dereferenced.
    return nullptr;
  }
  std::shared_ptr<ContentFilter> makeWindowFilter(const std::shared_ptr<const Window>&) override { return nullptr; }
  std::shared_ptr<StreamConfiguration> makeStreamConfiguration() override {
    return std::make_shared<StreamConfiguration>();
  }
  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter>, const StreamConfiguration&,
                                     std::shared_ptr<StreamDelegate>) override {
    return nullptr;
  }
  // Tied to the display count so that the answer tells which service gave it: the test that asks
  // this gives the Wayland service two displays and the X11 service one.
  bool supportsStillImages() override { return displays_ == 2; }
  void captureImage(std::shared_ptr<ContentFilter>, const StreamConfiguration&,
                    std::function<void(Result<std::shared_ptr<const Image>>)> completion) override {
    completion(base::unexpected(Error{"none"}));
  }
  std::atomic<int> requests{0};

 private:
  std::optional<std::string> failure_;
  int displays_;
  std::string displaysWithheld_;
};

// Shared by reference with the callbacks makeChooser builds, so a Counts must be declared before
// its chooser and outlive it. The members are atomic because the first use, which runs those
// callbacks, may come from several threads at once.
struct Counts {
  std::atomic<int> probes{0};
  std::atomic<int> wayland{0};
  std::atomic<int> other{0};
};

// A choice of one Wayland candidate, which the probe's verdict finds usable or
// not (an absent compositor is passed over without a reason), else X11.
ChoosingCaptureService makeChooser(Counts& counts, CompositorProbe verdict,
                                   std::shared_ptr<ScriptedService> waylandService,
                                   std::shared_ptr<ScriptedService> otherService) {
  std::vector<ChoosingCaptureService::Candidate> candidates;
  candidates.push_back({"Wayland",
                        [&counts, verdict]() -> std::optional<std::string> {
                          ++counts.probes;
                          // The candidate's answer has three forms: nullopt means it can serve, a
                          // text means it is passed over for that reason, and an empty text means
                          // it is passed over with nothing to report.
                          if (verdict.verdict == CompositorProbe::Verdict::usable) return std::nullopt;
                          return verdict.verdict == CompositorProbe::Verdict::unusable ? verdict.reason : std::string();
                        },
                        [&counts, waylandService] {
                          // Counts calls of the factory, not constructions: the service was made
                          // by the test beforehand, so that its own request counter can be read
                          // afterwards.
                          ++counts.wayland;
                          return waylandService;
                        }});
  return ChoosingCaptureService(
      std::move(candidates),
      [&counts, otherService] {
        // The fallback has no probe of its own. It is taken when the candidate is passed over, and
        // whether it works shows in its answer to the request.
        ++counts.other;
        return otherService;
      },
      "X11");
}

// Turns the callback interface into a plain call. A missing answer becomes an error after 10 s, so
// a lost completion fails the test instead of hanging it. The promise takes one value, so a second
// completion would throw.
ContentResult contentOf(CaptureService& service) {
  std::promise<ContentResult> promise;
  auto future = promise.get_future();
  service.getShareableContent(false, true, [&promise](ContentResult r) { promise.set_value(std::move(r)); });
  if (future.wait_for(10s) != std::future_status::ready) return base::unexpected(Error{"no answer"});
  return future.get();
}

TEST(BackendChoiceTest, ChoosesNothingBeforeFirstUse) {
  Counts counts;
  {
    // The chooser lives in an inner scope so that the zero counts cover its destruction as well as
    // its construction.
    auto chooser =
        makeChooser(counts, {CompositorProbe::Verdict::usable, {}}, std::make_shared<ScriptedService>(std::nullopt, 1),
                    std::make_shared<ScriptedService>(std::nullopt));
  }
  EXPECT_EQ(counts.probes, 0);
  EXPECT_EQ(counts.wayland, 0);
  EXPECT_EQ(counts.other, 0);
}

TEST(BackendChoiceTest, AUsableCompositorServesAndTheProbeRunsOnce) {
  Counts counts;
  auto waylandService = std::make_shared<ScriptedService>(std::nullopt, 2);
  auto otherService = std::make_shared<ScriptedService>(std::nullopt, 1);
  auto chooser = makeChooser(counts, {CompositorProbe::Verdict::usable, {}}, waylandService, otherService);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  // Eight threads race for the first use. Without a lock or once-guard around the choice, several
  // of them could probe and make a service, and the counts below would exceed 1.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const auto r = contentOf(chooser);
      // Two displays identify the Wayland service, since the X11 one would answer with one. A
      // failed request is not counted either, so `answered` reaches 8 only if every thread got the
      // right service.
      if (r && (*r)->displays.size() == 2) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(chooser.chosenName(), "Wayland");
  EXPECT_TRUE(chooser.supportsStillImages());
  EXPECT_EQ(counts.probes, 1);
  EXPECT_EQ(counts.wayland, 1);
  EXPECT_EQ(counts.other, 0);
  // Eight calls give eight requests: the choice is remembered, but content is asked for anew each
  // time.
  EXPECT_EQ(waylandService->requests, 8);
  EXPECT_EQ(otherService->requests, 0);
}

TEST(BackendChoiceTest, WithoutACompositorTheOtherServesUnchanged) {
  Counts counts;
  auto otherService = std::make_shared<ScriptedService>(std::string("cannot open display: DISPLAY is not set"));
  auto chooser = makeChooser(counts, {}, std::make_shared<ScriptedService>(std::nullopt), otherService);
  const auto r = contentOf(chooser);
  ASSERT_FALSE(r.has_value());
  // Compared whole, not searched: when the probe gave no reason, the fallback's error must pass
  // through with nothing added before or after it.
  EXPECT_EQ(r.error().localizedDescription, "cannot open display: DISPLAY is not set");
  EXPECT_EQ(chooser.chosenName(), "X11");
  EXPECT_EQ(counts.wayland, 0);
  EXPECT_EQ(counts.other, 1);
}

TEST(BackendChoiceTest, AnUnusableCompositorFallsBackAndBothFailuresAreTold) {
  Counts counts;
  const CompositorProbe unusable{CompositorProbe::Verdict::unusable, "the Wayland compositor w-1 offers no copies"};
  {
    auto chooser = makeChooser(counts, unusable, std::make_shared<ScriptedService>(std::nullopt),
                               std::make_shared<ScriptedService>(std::string("cannot connect to X server :5")));
    const auto r = contentOf(chooser);
    ASSERT_FALSE(r.has_value());
    const std::string& text = r.error().localizedDescription;
    EXPECT_NE(text.find("the Wayland compositor w-1 offers no copies"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot connect to X server :5"), std::string::npos) << text;
  }
  // This chooser shares `counts` with the one above, so the zero checked at the end covers both:
  // an unusable verdict must not lead to the Wayland factory being called.
  auto working = makeChooser(counts, unusable, std::make_shared<ScriptedService>(std::nullopt),
                             std::make_shared<ScriptedService>(std::nullopt, 1));
  const auto r = contentOf(working);
  ASSERT_TRUE(r.has_value()) << r.error().localizedDescription;
  EXPECT_EQ((*r)->displays.size(), 1U) << "X11 serves when the compositor cannot";
  EXPECT_EQ(counts.wayland, 0);
}

TEST(BackendChoiceTest, DisplaysTheFallbackWithholdsAreToldWithWhyNoCandidateServed) {
  Counts counts;
  const CompositorProbe unusable{CompositorProbe::Verdict::unusable, "the Wayland compositor w-1 offers no copies"};
  auto chooser = makeChooser(counts, unusable, std::make_shared<ScriptedService>(std::nullopt),
                             std::make_shared<ScriptedService>(std::nullopt, 0, "the X server is Xwayland"));
  const auto r = contentOf(chooser);
  // Withheld displays are a successful answer with an empty list, not an error. runStream turns
  // that pair into a capture error for a display request, while a window request goes on.
  ASSERT_TRUE(r.has_value()) << r.error().localizedDescription;
  EXPECT_TRUE((*r)->displays.empty());
  // The text is the probe's reason, then "; ", the fallback's name, ": " and the fallback's own
  // text. In the second half of this test the probe has no reason, and the name is dropped along
  // with it.
  EXPECT_EQ((*r)->displaysWithheld, "the Wayland compositor w-1 offers no copies; X11: the X server is Xwayland");

  // A compositor that is not there at all has nothing to add.
  auto absent = makeChooser(counts, {}, std::make_shared<ScriptedService>(std::nullopt),
                            std::make_shared<ScriptedService>(std::nullopt, 0, "the X server is Xwayland"));
  const auto alone = contentOf(absent);
  ASSERT_TRUE(alone.has_value()) << alone.error().localizedDescription;
  EXPECT_EQ((*alone)->displaysWithheld, "the X server is Xwayland");
}

// Sets just these two fields and leaves the rest of the address at its defaults. With no directory
// given, the lookup depends on XDG_RUNTIME_DIR, which the test that unsets that variable relies
// on.
wayland_client::CompositorAddress named(std::string display, std::string runtimeDirectory = {}) {
  wayland_client::CompositorAddress a;
  a.display = std::move(display);
  a.runtimeDirectory = std::move(runtimeDirectory);
  return a;
}

TEST(CompositorProbeTest, NoNameMeansNoProbe) {
  EXPECT_EQ(probeCompositor({}, 500ms).verdict, CompositorProbe::Verdict::notNamed);
}

TEST(CompositorProbeTest, AnAbsentCompositorIsUnusableAndNamed) {
  const auto p = probeCompositor(named("wayland-vesk-absent", "/nonexistent-vesk-runtime"), 500ms);
  EXPECT_EQ(p.verdict, CompositorProbe::Verdict::unusable);
  EXPECT_NE(p.reason.find("wayland-vesk-absent"), std::string::npos) << p.reason;
}

// A compositor whose socket never accepts (its listen queue full) is given
// up on within the probe's time, not waited for in connect(2) for good.
TEST(CompositorProbeTest, ACompositorThatNeverAcceptsIsGivenUpOnInTime) {
  backend::StuckSocket stuck;
  // A precondition: if the listen queue still had room, connect would succeed at once and the time
  // limit on connecting would go untested.
  ASSERT_TRUE(stuck.full());
  const auto start = std::chrono::steady_clock::now();
  // Run on a thread of its own so that the test can notice a hang. The future from std::async
  // waits for that thread in its destructor, so a stuck probe must be released before the
  // assertion below leaves the function.
  auto probe = std::async(std::launch::async, [&] { return probeCompositor(named(stuck.path()), 400ms); });
  const auto status = probe.wait_for(5s);
  if (status != std::future_status::ready) stuck.release();  // lets a hung connect fail, so the test ends
  ASSERT_EQ(status, std::future_status::ready) << "the probe waits in connect";
  const auto took = std::chrono::steady_clock::now() - start;
  const CompositorProbe p = probe.get();
  EXPECT_EQ(p.verdict, CompositorProbe::Verdict::unusable);
  EXPECT_NE(p.reason.find("nobody accepted"), std::string::npos) << p.reason;
  EXPECT_NE(p.reason.find(stuck.path()), std::string::npos) << p.reason;
  // The limit is 400 ms. The lower bound shows that the probe waited for the compositor rather
  // than failing at once, and the upper one leaves 600 ms for a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1000ms);
}

// libwayland's own messages reach no standard error: they become part of the
// reason the probe gives. Without XDG_RUNTIME_DIR a name cannot be found;
// libwayland would write "error: XDG_RUNTIME_DIR is invalid or not set in the
// environment." there.
TEST(CompositorProbeTest, WithoutARuntimeDirectoryTheReasonSaysSoAndNothingReachesStandardError) {
  // Comes before the first libwayland call of the test, so that no message is written while the
  // log still goes to standard error.
  wayland_client::routeClientLog();
  backend::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ::testing::internal::CaptureStderr();
  const auto p = probeCompositor(named("wayland-vesk-absent"), 500ms);
  // libwayland itself, asked to connect by name, logs the same fault.
  wl_display* display = wl_display_connect("wayland-vesk-absent");
  // Taken after both attempts. The direct connect shows that messages are caught outside the probe
  // too, while the probe's own share is checked through its reason.
  const std::string logged = wayland_client::takeClientLog();
  // Ends the capture before the first expectation, so standard error is restored whatever the
  // checks find.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(display, nullptr);
  EXPECT_EQ(err, "");
  EXPECT_EQ(p.verdict, CompositorProbe::Verdict::unusable);
  EXPECT_NE(p.reason.find("wayland-vesk-absent"), std::string::npos) << p.reason;
  EXPECT_NE(p.reason.find("XDG_RUNTIME_DIR is invalid or not set"), std::string::npos) << p.reason;
  EXPECT_NE(logged.find("XDG_RUNTIME_DIR is invalid or not set"), std::string::npos) << logged;
}

TEST(LinuxPlatformChoiceTest, WithoutWaylandDisplayTheX11ServiceIsHandedOutItself) {
  // Unset and empty alike name no compositor.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    backend::ScopedEnv wayland("WAYLAND_DISPLAY", value);
    // Made inside the loop, after the variable is set, because the environment decides which
    // service makePlatform hands out.
    const Platform platform = makePlatform();
    // A non-null cast shows that the service is the X11 one itself and not a
    // ChoosingCaptureService around it. The printed flag tells the cases apart: 0 for unset, 1 for
    // empty.
    EXPECT_NE(dynamic_cast<x11::X11CaptureService*>(platform.capture.get()), nullptr) << value.has_value();
  }
}

TEST(LinuxPlatformChoiceTest, WithWaylandDisplayTheChoiceWaitsForFirstUse) {
  backend::ScopedEnv runtime("XDG_RUNTIME_DIR", std::string("/nonexistent-vesk-runtime"));
  backend::ScopedEnv name("WAYLAND_DISPLAY", std::string("wayland-vesk-absent"));
  // With DISPLAY unset the X11 fallback fails as well, so the request gives an error even on a
  // machine with a running X server.
  backend::ScopedEnv display("DISPLAY", std::nullopt);
  const Platform platform = makePlatform();
  auto* chooser = dynamic_cast<ChoosingCaptureService*>(platform.capture.get());
  ASSERT_NE(chooser, nullptr);
  const auto r = contentOf(*chooser);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().localizedDescription.find("wayland-vesk-absent"), std::string::npos)
      << r.error().localizedDescription;
  // The name is that of the service chosen, not of one that worked: X11 is settled on once the
  // compositor is passed over, although its own request fails.
  EXPECT_EQ(chooser->chosenName(), "X11");
}

}  // namespace
}  // namespace vesk::platform
