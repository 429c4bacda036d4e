// The KDE backend's pieces in-process against a private headless KWin: the
// window list KWin gives this client, and what a screen cast KWin refuses
// comes to.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kwin_session.h"
#include "platform/kde/kde_capture_service.h"
#include "platform/kde/kwin_connection.h"

namespace vesk::e2e::kde {
namespace {

namespace k = platform::kde;
using namespace std::chrono_literals;

platform::wayland_client::CompositorAddress addressOf(const KWinSession& session) {
  const Env env = session.clientEnv();
  platform::wayland_client::CompositorAddress a;
  a.display = *env.get("WAYLAND_DISPLAY");
  a.runtimeDirectory = *env.get("XDG_RUNTIME_DIR");
  return a;
}

TEST(KWinPieces, TheWindowListIsFrontMostFirstWithWhatEachWindowSays) {
  KWinSession session;
  session.openWindow({"first", "org.vesk.first", 0x102030, 400, 300});
  session.openWindow({"second", "org.vesk.second", 0x405060, 300, 200, true});
  auto kwin = k::KWinConnection::open(addressOf(session), 3000ms, true);
  ASSERT_TRUE(kwin) << kwin.error().localizedDescription;
  const auto windows = (*kwin)->windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]->title, "second");
  EXPECT_EQ(windows[1]->title, "first");
  EXPECT_EQ(windows[1]->appId, "org.vesk.first");
  EXPECT_EQ(windows[1]->width, 400u);
  EXPECT_EQ(windows[1]->height, 300u);
  EXPECT_GT(windows[1]->pid, 0u);
  EXPECT_FALSE(windows[1]->minimized());
  EXPECT_TRUE(windows[0]->minimized());
  EXPECT_NE(windows[0]->uuid, windows[1]->uuid);
  EXPECT_EQ((*kwin)->findWindow(windows[1]->uuid), windows[1]);
  EXPECT_EQ((*kwin)->findWindow("{00000000-0000-0000-0000-000000000000}"), nullptr);
}

// A cast of a window KWin does not have is refused at once, and the
// refusal comes back as KWin worded it, well within the bound.
TEST(KWinPieces, ACastKWinRefusesEndsWithItsReasonWithinTheBound) {
  KWinSession session;
  auto kwin = k::KWinConnection::open(addressOf(session), 3000ms, false);
  ASSERT_TRUE(kwin) << kwin.error().localizedDescription;
  auto request = k::ScreencastRequest::window((*kwin)->screencast(), "{00000000-0000-0000-0000-000000000000}",
                                              k::ScreencastRequest::Pointer::hidden);
  const auto started = k::Clock::now();
  const auto node = request->waitForNode(**kwin, started + 3000ms, "window 7");
  EXPECT_LT(k::Clock::now() - started, 1000ms);
  ASSERT_FALSE(node) << "KWin gave node " << *node;
  EXPECT_EQ(node.error().localizedDescription.rfind("KWin refused the screen cast of window 7: ", 0), 0u)
      << node.error().localizedDescription;
}

// The probe of the choice: KWin with its grant is usable; without it, the
// reason names what is missing; a compositor that is none at all gives
// nothing worth telling.
TEST(KWinPieces, TheProbeSaysWhetherKWinGrantsItsGlobalsHere) {
  {
    KWinSession granted;
    EXPECT_EQ(k::probeKWin(addressOf(granted), 1500ms), std::nullopt);
  }
  {
    KWinSession refused(Grant::nobody);
    const auto reason = k::probeKWin(addressOf(refused), 1500ms);
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("does not offer zkde_screencast_unstable_v1 and org_kde_plasma_window_management"),
              std::string::npos)
        << *reason;
  }
  platform::wayland_client::CompositorAddress nowhere;
  EXPECT_EQ(k::probeKWin(nowhere, 1500ms), std::string());
}

}  // namespace
}  // namespace vesk::e2e::kde
