// `vesk-capture list` on a private desktop: one JSON line describing the
// display and the windows a host should offer, with thumbnails.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture.h"
#include "media.h"
#include "services.h"

namespace vesk::e2e {
namespace {

using Json = nlohmann::ordered_json;

// ordered_json keeps the keys in the order in which they were written, so comparing this list
// checks their order as well as their names. The default json type would sort them.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> k;
  for (const auto& item : object.items()) k.push_back(item.key());
  return k;
}

// A thumbnail is a JPEG data: URL of `size`; with `rgb`, its centre shows
// that colour.
::testing::AssertionResult isThumbnail(const Json& item, Size size, std::optional<std::uint32_t> rgb = {}) {
  // The checks go from the outside in: prefix, Base64, start marker, frame header, full decoding,
  // colour. Each needs the one before it, and the first to fail names the fault. An item without a
  // thumb makes at() throw, which also fails the test.
  const std::string thumb = item.at("thumb").get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // without looking through the whole text.
  if (thumb.rfind(prefix, 0) != 0) return ::testing::AssertionFailure() << "thumb starts " << thumb.substr(0, 40);
  const auto bytes = decodeBase64(std::string_view(thumb).substr(prefix.size()));
  if (!bytes) return ::testing::AssertionFailure() << "thumb is not strict Base64";
  if (bytes->size() < 2 || (*bytes)[0] != 0xff || (*bytes)[1] != 0xd8) {
    return ::testing::AssertionFailure() << "thumb does not start FF D8";
  }
  const auto sof = jpegFrameSize(*bytes);
  if (!sof) return ::testing::AssertionFailure() << "thumb has no JPEG frame header";
  if (*sof != size) {
    return ::testing::AssertionFailure() << "thumb is " << sof->width << "x" << sof->height << ", expected "
                                         << size.width << "x" << size.height;
  }
  const auto img = decodeJpeg(*bytes);
  if (!img) return ::testing::AssertionFailure() << "thumb does not decode";
  if (rgb) {
    // Only the centre is compared, at 144,90 for a thumbnail of 288x180. The tolerance of 40
    // leaves room for scaling and JPEG loss.
    const Rgb c = img->at(size.width / 2, size.height / 2);
    if (!near(c, *rgb, 40)) {
      return ::testing::AssertionFailure() << "thumb centre is " << c.r << "," << c.g << "," << c.b;
    }
  }
  return ::testing::AssertionSuccess();
}

// The kind is compared too, because a display's number could equal a window's. The result points
// into the given array, so it is valid only while that document lives unchanged; null means that
// no window has the id.
const Json* findSource(const Json& sources, std::uint32_t id) {
  for (const auto& s : sources) {
    if (s.at("kind") == "window" && s.at("id") == id) return &s;
  }
  return nullptr;
}

TEST(ListCommand, DescribesTheDisplayAndSuitableWindowsInOneJsonLine) {
  Desktop d;
  const std::string utf8Title = "Grüße — 日本語 ✓";
  // A quote, a backslash and a tab must be escaped in JSON. Getting the same title back after
  // parsing shows that they were.
  const std::string escapedTitle = "Quote \" back\\slash\ttab";
  TestWindow& utf8 = d.addWindow(
      {.title = utf8Title, .rgb = 0xd03020, .width = 640, .height = 400, .x = 40, .y = 40, .windowClass = "vesk-utf8"});
  TestWindow& escaped = d.addWindow({.title = escapedTitle,
                                     .rgb = 0x20a040,
                                     .width = 500,
                                     .height = 300,
                                     .x = 720,
                                     .y = 60,
                                     .windowClass = "vesk-plain"});
  // This window and the dock must be missing from the list, the first for its size and the second
  // for its type.
  TestWindow& small =
      d.addWindow({.title = "Too small", .width = 200, .height = 100, .x = 100, .y = 560, .windowClass = "vesk-small"});
  TestWindow& dock = d.addWindow(
      {.title = "A dock", .width = 400, .height = 200, .x = 800, .y = 500, .windowClass = "vesk-dock", .type = "dock"});

  const auto r = runCapture({"list"}, d.env());
  ASSERT_TRUE(r.status) << "list did not end";
  EXPECT_TRUE(r.status->isExit(0)) << r.status->describe();
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // With the check before it, this means that the only line break is the last character.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "not exactly one line";

  Json j;
  // Malformed output makes parse throw. Only the first 300 characters are shown, as the thumbnails
  // make the line very long.
  ASSERT_NO_THROW(j = Json::parse(r.out)) << r.out.substr(0, 300);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"ok", "permissionDenied", "error", "sources"}));
  EXPECT_EQ(j.at("ok"), true);
  EXPECT_EQ(j.at("permissionDenied"), false);
  EXPECT_EQ(j.at("error"), "");
  const Json& sources = j.at("sources");
  ASSERT_TRUE(sources.is_array());
  ASSERT_GE(sources.size(), 1U);
  for (const auto& s : sources) {
    EXPECT_EQ(keys(s), (std::vector<std::string>{"id", "kind", "title", "app", "width", "height", "thumb"}));
    // True for whole numbers from zero up; an id written as text, a fraction or a negative number
    // fails.
    EXPECT_TRUE(s.at("id").is_number_unsigned()) << s.at("id");
  }

  // Displays come first; Xvfb has exactly one.
  const Json& display = sources[0];
  EXPECT_EQ(display.at("kind"), "display");
  EXPECT_EQ(display.at("title"), "Display 1");
  EXPECT_EQ(display.at("app"), "");
  EXPECT_EQ(display.at("width"), 1280);
  EXPECT_EQ(display.at("height"), 720);
  EXPECT_TRUE(isThumbnail(display, fitEvenSize(1280, 720, 320, 180)));
  for (std::size_t i = 1; i < sources.size(); ++i) EXPECT_EQ(sources[i].at("kind"), "window") << i;

  const Json* u = findSource(sources, utf8.id());
  ASSERT_NE(u, nullptr) << "UTF-8 window missing: " << r.out.substr(0, 400);
  EXPECT_EQ(u->at("title"), utf8Title);
  EXPECT_EQ(u->at("app"), "vesk-utf8");
  EXPECT_EQ(u->at("width"), 640);
  EXPECT_EQ(u->at("height"), 400);
  // The height decides: 180 / 400 is 0.45, so 640x400 shrinks to 288x180. The 500x300 window below
  // shrinks by 0.6 to 300x180.
  EXPECT_TRUE(isThumbnail(*u, fitEvenSize(640, 400, 320, 180), 0xd03020));

  const Json* e = findSource(sources, escaped.id());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->at("title"), escapedTitle);
  EXPECT_EQ(e->at("app"), "vesk-plain");
  EXPECT_EQ(e->at("width"), 500);
  EXPECT_EQ(e->at("height"), 300);
  EXPECT_TRUE(isThumbnail(*e, fitEvenSize(500, 300, 320, 180), 0x20a040));

  EXPECT_EQ(findSource(sources, small.id()), nullptr) << "a 200x100 window is listed";
  EXPECT_EQ(findSource(sources, dock.id()), nullptr) << "a dock is listed";
  // The display and the two suitable windows. The exact count also catches windows that the test
  // did not create, such as any of the window manager's own.
  EXPECT_EQ(sources.size(), 3U) << r.out.substr(0, 600);
}

TEST(ListCommand, WorksOnAServerWithoutShmAndComposite) {
  Desktop d({.x = {.withoutShm = true, .withoutComposite = true}});
  TestWindow& w = d.addWindow({.title = "Plain", .windowClass = "vesk-plain"});
  const auto r = runCapture({"list"}, d.env());
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->isExit(0)) << r.status->describe();
  EXPECT_EQ(r.err, "");
  // With false as the third argument, bad input gives a discarded value instead of an exception,
  // so the failure can show the output.
  const Json j = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j.at("ok"), true);
  const Json& sources = j.at("sources");
  ASSERT_GE(sources.size(), 1U);
  EXPECT_EQ(sources[0].at("kind"), "display");
  EXPECT_TRUE(isThumbnail(sources[0], {320, 180}));
  const Json* item = findSource(sources, w.id());
  ASSERT_NE(item, nullptr) << r.out.substr(0, 400);
  EXPECT_EQ(item->at("title"), "Plain");
}

TEST(ListCommand, FollowsWindowsAsTheyComeAndGo) {
  Desktop d;
  TestWindow& a = d.addWindow({.title = "First", .windowClass = "vesk-first"});
  // Runs a fresh listing on each call. A failed run or unreadable output gives an empty list,
  // which never equals the expected ones below, so it shows up as a mismatch.
  auto ids = [&] {
    const auto r = runCapture({"list"}, d.env());
    std::vector<std::uint32_t> v;
    if (!r.status || !r.status->isExit(0)) return v;
    const Json j = Json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("sources")) return v;
    for (const auto& s : j.at("sources")) {
      if (s.at("kind") == "window") v.push_back(s.at("id").get<std::uint32_t>());
    }
    return v;
  };
  EXPECT_EQ(ids(), std::vector<std::uint32_t>{a.id()});
  TestWindow& b = d.addWindow({.title = "Second", .x = 400, .y = 200, .windowClass = "vesk-second"});
  auto both = ids();
  // Both sides are sorted because this test does not depend on the order in which windows are
  // listed.
  std::sort(both.begin(), both.end());
  std::vector<std::uint32_t> expected{a.id(), b.id()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(both, expected);
  ASSERT_TRUE(a.close());
  // Waits until the window manager has dropped the closed window; a listing made earlier could
  // still find it in the client list.
  ASSERT_TRUE(waitUntil(Millis(3000), [&] {
    const auto list = d.x11().clientList();
    return std::find(list.begin(), list.end(), a.id()) == list.end();
  }));
  EXPECT_EQ(ids(), std::vector<std::uint32_t>{b.id()});
}

// Xt programs in a UTF-8 locale set only WM_NAME, as COMPOUND_TEXT: Greek
// (ESC - F), Latin-9 (ESC - b), JIS X 0208 (ESC $ ( B), GB 2312, KS C 5601,
// Latin-2, JIS X 0201 katakana. Their titles come back as they were given.
TEST(ListCommand, TitlesOfXtProgramsInCompoundTextAreDecoded) {
  // No window manager: windows of programs started straight away might be
  // mapped before it manages anything.
  Desktop d({.windowManager = false});
  struct Program {
    std::vector<std::string> argv;
    std::string app;  // the class of its WM_CLASS
    std::string title;
  };
  // Each title is passed on the command line and expected back unchanged. The first mixes Greek,
  // the euro sign and Japanese; the second has simplified Chinese, Korean, Polish and a half-width
  // katakana letter, so that one title needs several character sets.
  const std::vector<Program> programs{
      {{"xclock", "-geometry", "300x300+20+20", "-title", "\u03A9mega \u20ACuro \u65E5\u672C"},
       "XClock",
       "\u03A9mega \u20ACuro \u65E5\u672C"},
      {{"xmessage", "-geometry", "400x200+400+100", "-title", "\u4EEC \uD55C\uAD6D \u017B\u00F3\u0142w \uFF71", "vesk"},
       "Xmessage",
       "\u4EEC \uD55C\uAD6D \u017B\u00F3\u0142w \uFF71"},
  };
  // Declared after the desktop and so destroyed before it: the programs end while their X server
  // is still there.
  std::vector<Child> children;
  for (const Program& p : programs) {
    SpawnOptions options;
    options.argv = p.argv;
    options.env = d.xvfb().clientEnv();
    options.out = Redirect::discard();
    options.err = Redirect::discard();
    children.emplace_back(options);
  }
  std::map<std::string, std::string> titles;  // by application
  // The programs open their windows in their own time, so the listing is repeated until both are
  // there. The map is emptied on each round, so the titles compared below come from a single
  // listing. Windows of the same application would count once.
  const bool listed = waitUntil(Millis(10000), [&] {
    const auto r = runCapture({"list"}, d.env());
    const Json j = Json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("sources")) return false;
    titles.clear();
    for (const auto& s : j.at("sources")) {
      if (s.at("kind") == "window") titles[s.at("app").get<std::string>()] = s.at("title").get<std::string>();
    }
    return titles.size() >= programs.size();
  });
  ASSERT_TRUE(listed) << titles.size() << " windows listed";
  for (const Program& p : programs) {
    // Checked first because the index operator below would add an empty title for a missing
    // application.
    ASSERT_TRUE(titles.count(p.app)) << p.app << " not listed";
    EXPECT_EQ(titles[p.app], p.title) << p.app;
  }
}

}  // namespace
}  // namespace vesk::e2e
