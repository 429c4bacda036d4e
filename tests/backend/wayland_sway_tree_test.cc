// Reading sway's window tree: which containers are windows, their content
// rectangles, identities and visibility, and the front-most-first order; and
// the display identifier derived from an output's name.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/wayland/sway_ipc.h"
#include "platform/wayland_client/wayland_connection.h"
#include "stuck_socket.h"

namespace vesk::platform::wayland {
namespace {

using wayland_client::displayIdForOutputName;

// A tree as sway 1.7 answers get_tree, cut to the fields that matter: two
// outputs (the scratchpad's __i3 and HEADLESS-1), a tiled split with two
// windows, one floating window with a title bar, a window in the scratchpad
// and one on a hidden workspace.
const char* const kTree = R"({
  "id": 1, "type": "root", "name": "root", "rect": {"x":0,"y":0,"width":1280,"height":720},
  "focus": [3, 2147483647],
  "nodes": [
    {"id": 2147483647, "type": "output", "name": "__i3", "rect": {"x":0,"y":0,"width":1280,"height":720},
     "focus": [2147483646],
     "nodes": [{"id": 2147483646, "type": "workspace", "name": "__i3_scratch",
                "rect": {"x":0,"y":0,"width":1280,"height":720}, "nodes": [], "focus": [20],
                "floating_nodes": [
                  {"id": 20, "type": "floating_con", "name": "stashed", "app_id": "stash", "visible": false,
                   "focused": false, "rect": {"x":10,"y":10,"width":200,"height":100},
                   "window_rect": {"x":0,"y":0,"width":200,"height":100}, "nodes": [], "floating_nodes": [],
                   "focus": [], "shell": "xdg_shell"}]}],
     "floating_nodes": []},
    {"id": 3, "type": "output", "name": "HEADLESS-1", "rect": {"x":0,"y":0,"width":1280,"height":720},
     "focus": [4, 30],
     "nodes": [
       {"id": 4, "type": "workspace", "name": "1", "rect": {"x":0,"y":0,"width":1280,"height":720},
        "focus": [12, 10],
        "nodes": [
          {"id": 10, "type": "con", "name": null, "layout": "splith", "rect": {"x":0,"y":0,"width":1280,"height":720},
           "focus": [6, 5], "floating_nodes": [],
           "nodes": [
             {"id": 5, "type": "con", "name": "left", "app_id": "term-a", "visible": true, "focused": false,
              "rect": {"x":0,"y":0,"width":640,"height":720}, "window_rect": {"x":2,"y":24,"width":636,"height":694},
              "nodes": [], "floating_nodes": [], "focus": [], "shell": "xdg_shell"},
             {"id": 6, "type": "con", "name": "Grüße 日本語", "app_id": "term-b", "visible": true, "focused": true,
              "rect": {"x":640,"y":0,"width":640,"height":720}, "window_rect": {"x":0,"y":0,"width":640,"height":720},
              "nodes": [], "floating_nodes": [], "focus": [], "shell": "xdg_shell"}]}],
        "floating_nodes": [
          {"id": 11, "type": "floating_con", "name": "under", "app_id": null, "visible": true, "focused": false,
           "rect": {"x":100,"y":100,"width":300,"height":200}, "window_rect": {"x":0,"y":0,"width":300,"height":200},
           "window_properties": {"class": "XTerm", "title": "under"}, "nodes": [], "floating_nodes": [],
           "focus": [], "shell": "xwayland"},
          {"id": 12, "type": "floating_con", "name": "over", "app_id": "float", "visible": true, "focused": false,
           "rect": {"x":150,"y":120,"width":400,"height":300},
           "window_rect": {"x":1,"y":21,"width":398,"height":278}, "nodes": [], "floating_nodes": [],
           "focus": [], "shell": "xdg_shell"}]},
       {"id": 30, "type": "workspace", "name": "2", "rect": {"x":0,"y":0,"width":1280,"height":720},
        "focus": [31], "floating_nodes": [],
        "nodes": [{"id": 31, "type": "con", "name": "elsewhere", "app_id": "away", "visible": false,
                   "focused": false, "rect": {"x":0,"y":0,"width":1280,"height":720},
                   "window_rect": {"x":0,"y":0,"width":1280,"height":720}, "nodes": [], "floating_nodes": [],
                   "focus": [], "shell": "xdg_shell"}]}],
     "floating_nodes": []}]
})";

TEST(SwayTreeTest, FindsEveryWindowFrontMostFirst) {
  const auto windows = parseSwayTree(kTree);
  ASSERT_TRUE(windows.has_value()) << windows.error().localizedDescription;
  std::vector<std::uint32_t> ids;
  for (const auto& w : *windows) ids.push_back(w.id);
  // Focused; visible floating by focus recency (12 was focused after 11);
  // visible tiled; then the hidden ones (workspace 2, then the scratchpad).
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{6, 12, 11, 5, 31, 20}));
}

TEST(SwayTreeTest, ReadsIdentityPlaceAndVisibility) {
  const auto windows = parseSwayTree(kTree);
  ASSERT_TRUE(windows.has_value());
  const auto find = [&](std::uint32_t id) {
    for (const auto& w : *windows) {
      if (w.id == id) return w;
    }
    ADD_FAILURE() << "no window " << id;
    return SwayWindow{};
  };
  const SwayWindow focused = find(6);
  EXPECT_EQ(focused.title, "Grüße 日本語");
  EXPECT_EQ(focused.appId, "term-b");
  EXPECT_TRUE(focused.focused);
  EXPECT_TRUE(focused.visible);
  EXPECT_EQ(focused.outputName, "HEADLESS-1");

  // The window's own contents: the container's rectangle less border and title.
  const SwayWindow titled = find(12);
  EXPECT_DOUBLE_EQ(titled.rect.x, 151);
  EXPECT_DOUBLE_EQ(titled.rect.y, 141);
  EXPECT_DOUBLE_EQ(titled.rect.width, 398);
  EXPECT_DOUBLE_EQ(titled.rect.height, 278);
  EXPECT_TRUE(titled.floating);

  const SwayWindow x = find(11);
  EXPECT_EQ(x.appId, "XTerm") << "an XWayland window goes by its class";

  EXPECT_FALSE(find(31).visible) << "on a workspace that is not shown";
  const SwayWindow stashed = find(20);
  EXPECT_FALSE(stashed.visible) << "in the scratchpad";
}

TEST(SwayTreeTest, RefusesWhatIsNotATree) {
  EXPECT_FALSE(parseSwayTree("").has_value());
  EXPECT_FALSE(parseSwayTree("{\"type\": \"output\"}").has_value());
  EXPECT_FALSE(parseSwayTree("[1, 2]").has_value());
  EXPECT_FALSE(parseSwayTree("{\"type\": \"root\", \"nodes\": [").has_value());
}

TEST(SwayTreeTest, ToleratesOddFields) {
  // Ids out of range and containers without rectangles are left out; nothing throws.
  const auto windows = parseSwayTree(R"({"type":"root","nodes":[{"type":"output","name":"A","nodes":[
      {"type":"workspace","name":"1","nodes":[
        {"id": 99999999999, "type":"con","app_id":"big","nodes":[],"rect":{"x":0,"y":0,"width":1,"height":1}},
        {"id": 7, "type":"con","app_id":"norect","nodes":[]},
        {"id": 8, "type":"con","app_id":"ok","visible":"yes","nodes":[],"rect":{"x":"1","y":2,"width":3,"height":4}},
        {"id": -1, "type":"con","app_id":"negative","nodes":[],"rect":{"x":0,"y":0,"width":1,"height":1}}],
       "focus": ["x", 8]}]}]})");
  ASSERT_TRUE(windows.has_value());
  ASSERT_EQ(windows->size(), 1U);
  EXPECT_EQ(windows->front().id, 8U);
  EXPECT_FALSE(windows->front().visible) << "a visibility that is not a boolean is no visibility";
  EXPECT_DOUBLE_EQ(windows->front().rect.x, 0);
  EXPECT_DOUBLE_EQ(windows->front().rect.height, 4);
}

TEST(SwayIpcTest, AnAbsentSocketIsAnError) {
  const auto r = swayRequest("/nonexistent/sway-ipc.sock", kSwayGetTree, {}, std::chrono::milliseconds(500));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().localizedDescription.find("/nonexistent/sway-ipc.sock"), std::string::npos);
}

// A sway whose IPC socket never accepts (its listen queue full) costs a
// request its timeout, not a connect(2) that waits for good.
TEST(SwayIpcTest, ASocketThatNeverAcceptsFailsWithinTheTimeout) {
  using namespace std::chrono_literals;
  backend::StuckSocket stuck;
  ASSERT_TRUE(stuck.full());
  const auto start = std::chrono::steady_clock::now();
  auto request = std::async(std::launch::async, [&] { return swayRequest(stuck.path(), kSwayGetTree, {}, 400ms); });
  const auto status = request.wait_for(5s);
  if (status != std::future_status::ready) stuck.release();  // lets a hung connect fail, so the test ends
  ASSERT_EQ(status, std::future_status::ready) << "the request waits in connect";
  const auto took = std::chrono::steady_clock::now() - start;
  const auto r = request.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().localizedDescription.find("nobody accepted"), std::string::npos)
      << r.error().localizedDescription;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1000ms);
}

TEST(DisplayIdTest, IsTheFnv1aHashOfTheOutputName) {
  // The published FNV-1a test vectors.
  EXPECT_EQ(displayIdForOutputName(""), 0x811c9dc5U);
  EXPECT_EQ(displayIdForOutputName("a"), 0xe40c292cU);
  EXPECT_EQ(displayIdForOutputName("foobar"), 0xbf9cf968U);
  EXPECT_EQ(displayIdForOutputName("HEADLESS-1"), displayIdForOutputName(std::string("HEADLESS-") + "1"));
  EXPECT_NE(displayIdForOutputName("HEADLESS-1"), displayIdForOutputName("HEADLESS-2"));
  // Bytes above 0x7F are hashed as unsigned octets (a sign-extended char
  // would flip the upper 24 bits): names in UTF-8, and single high bytes.
  struct Case {
    std::string name;
    std::uint32_t id;
  };
  const std::vector<Case> cases{
      {"\xFF", 0x7a0b824eU},
      {"\x80", 0x850b939fU},
      {"DP-\xC3\x84", 0xae79aacbU},  // "DP-Ä"
      {"\xC3\x89"
       "cran-1",
       0xc446a239U},  // "Écran-1"
  };
  for (const Case& c : cases) EXPECT_EQ(displayIdForOutputName(c.name), c.id) << c.name;
}

}  // namespace
}  // namespace vesk::platform::wayland
