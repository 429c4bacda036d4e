// `vesk-capture list` on a headless sway: the output as a display with a
// stable identifier, sway's windows with their titles, app ids and sizes,
// front-most first, and thumbnails showing what is there.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sway_desktop.h"
#include "wayland_support.h"

namespace vesk::e2e::wayland {
namespace {

using Json = nlohmann::ordered_json;

// The checks here are EXPECTs, so a failed listing still returns to the caller. Output that does
// not parse comes back as a discarded value, not as an exception.
Json listOn(const Env& env) {
  const auto r = runCapture({"list"}, env);
  EXPECT_TRUE(r.status && r.status->isExit(0)) << (r.status ? r.status->describe() : "timed out");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  const Json j = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j;
}

Image thumbnailOf(const Json& source) {
  const std::string prefix = "data:image/jpeg;base64,";
  const std::string thumb = source.at("thumb");
  EXPECT_EQ(thumb.rfind(prefix, 0), 0U);
  // The min keeps substr in range when the thumbnail is shorter than the prefix: an empty one
  // gives an empty view instead of throwing std::out_of_range.
  const auto bytes = decodeBase64(std::string_view(thumb).substr(std::min(thumb.size(), prefix.size())));
  EXPECT_TRUE(bytes);
  auto img = bytes ? decodeJpeg(*bytes) : std::nullopt;
  EXPECT_TRUE(img);
  // After a failed decode the caller gets a default Image, which is why the tests assert a width
  // above zero before they read pixels.
  return img.value_or(Image{});
}

TEST(WaylandList, ListsTheOutputAndSwaysWindowsFrontMostFirst) {
  Sway sway({.places = {{"vesk-red", 100, 80, 400, 300}, {"vesk-green", 700, 300, 480, 320}}});
  const bool imageCopies = offersImageCopyCapture(sway.clientEnv());
  const TreeWindow red = sway.openWindow("vesk-red", "Grüße — 日本語 ✓", 0xc04010);
  const TreeWindow green = sway.openWindow("vesk-green", "Démo 🐘", 0x30a050);  // opened last: focused
  // Where windows come from the toplevel list, sway's tree still orders them.
  if (imageCopies) {
    // listedId is given this window below when image copies are offered, so an empty identifier
    // has to stop the test here.
    ASSERT_FALSE(red.toplevelIdentifier.empty()) << "sway names no toplevel identifier in its tree";
  }

  const Json j = listOn(sway.clientEnv());
  ASSERT_EQ(j.at("ok"), true) << j.dump();
  const Json& sources = j.at("sources");
  // One display and two windows. Indexing a const Json array is not bounds-checked, so the size
  // must be settled before sources[0] to sources[2] are read.
  ASSERT_EQ(sources.size(), 3U) << sources.dump();

  const Json& display = sources[0];
  EXPECT_EQ(display.at("kind"), "display");
  // The identifier is expected to be a hash of the output's name, not its position in the list.
  EXPECT_EQ(display.at("id"), fnv1a("HEADLESS-1"));
  EXPECT_EQ(display.at("title"), "Display 1");
  EXPECT_EQ(display.at("width"), kOutputWidth);
  EXPECT_EQ(display.at("height"), kOutputHeight);

  EXPECT_EQ(sources[1].at("kind"), "window");
  EXPECT_EQ(sources[1].at("id"), listedId(green, imageCopies)) << "the focused window comes first";
  EXPECT_EQ(sources[1].at("title"), "Démo 🐘");
  EXPECT_EQ(sources[1].at("app"), "vesk-green");
  EXPECT_EQ(sources[1].at("width"), 480);
  EXPECT_EQ(sources[1].at("height"), 320);
  EXPECT_EQ(sources[2].at("id"), listedId(red, imageCopies));
  EXPECT_EQ(sources[2].at("title"), "Grüße — 日本語 ✓");
  EXPECT_EQ(sources[2].at("app"), "vesk-red");
  EXPECT_EQ(sources[2].at("width"), 400);
  EXPECT_EQ(sources[2].at("height"), 300);

  // Thumbnails: the display shows the background and the windows where they
  // are; each window's shows the window.
  const Image screen = thumbnailOf(display);
  ASSERT_GT(screen.size.width, 0);
  // One factor serves both axes, which relies on the thumbnail keeping the output's proportions.
  const double s = static_cast<double>(screen.size.width) / kOutputWidth;
  // The middle of the 400x300 window, in output pixels, brought to thumbnail pixels. With red at
  // 100,80 and a thumbnail half the output's width, 300,230 becomes 150,115.
  const Rgb redOnScreen = screen.at(static_cast<int>((red.x + 200) * s), static_cast<int>((red.y + 150) * s));
  EXPECT_TRUE(near(redOnScreen, 0xc04010, 40)) << describe(redOnScreen);
  // Output point 40,600 lies left of the red window (from x 100) and below it (to y 380), and far
  // left of the green one (from x 700).
  const Rgb background = screen.at(static_cast<int>(40 * s), static_cast<int>(600 * s));
  EXPECT_TRUE(near(background, kBackground, 30)) << describe(background);
  // Index 1 is the green window and 2 the red one, the order checked above.
  for (const auto& [index, rgb] : {std::pair{1, 0x30a050u}, std::pair{2, 0xc04010u}}) {
    const Image t = thumbnailOf(sources[static_cast<std::size_t>(index)]);
    ASSERT_GT(t.size.width, 0);
    // The middle and three corners, each three pixels inside the image; the top left corner is not
    // sampled.
    for (const auto& [x, y] : {std::pair{t.size.width / 2, t.size.height / 2}, std::pair{t.size.width - 3, 3},
                               std::pair{3, t.size.height - 3}, std::pair{t.size.width - 3, t.size.height - 3}}) {
      const Rgb c = t.at(x, y);
      EXPECT_TRUE(near(c, rgb, 40)) << "window " << index << " at " << x << "," << y << ": " << describe(c);
    }
  }
}

TEST(WaylandList, TheDisplayIdentifierIsTheSameInAnotherSession) {
  std::uint64_t first = 0;
  {
    // This compositor is gone at the end of the block, so the later listing comes from a new one.
    // Asking twice within the block also shows that the identifier holds between two runs of the
    // tool.
    Sway sway;
    const Json j = listOn(sway.clientEnv());
    ASSERT_EQ(j.at("ok"), true) << j.dump();
    first = j.at("sources").at(0).at("id");
    EXPECT_EQ(listOn(sway.clientEnv()).at("sources").at(0).at("id"), first);
  }
  Sway again;
  const Json j = listOn(again.clientEnv());
  ASSERT_EQ(j.at("ok"), true) << j.dump();
  EXPECT_EQ(j.at("sources").at(0).at("id"), first);
}

// Without sway's socket only a compositor that captures windows as
// themselves lists them (from its toplevel list); otherwise only displays.
TEST(WaylandList, WithoutSwaysSocketListsWindowsOnlyWhereTheyAreCapturedAsThemselves) {
  Sway sway({.places = {{"vesk-red", 100, 80, 400, 300}}});
  const bool imageCopies = offersImageCopyCapture(sway.clientEnv());
  const TreeWindow red = sway.openWindow("vesk-red", "red", 0xc04010);
  // Only the tool's environment loses the variable; the session itself keeps running with its
  // window open.
  const Json j = listOn(sway.clientEnv().unset("SWAYSOCK"));
  ASSERT_EQ(j.at("ok"), true) << j.dump();
  // The display plus the red window, or the display alone.
  ASSERT_EQ(j.at("sources").size(), imageCopies ? 2U : 1U) << j.dump();
  EXPECT_EQ(j.at("sources")[0].at("kind"), "display");
  if (imageCopies) {
    EXPECT_EQ(j.at("sources")[1].at("id"), listedId(red, true));
    EXPECT_EQ(j.at("sources")[1].at("app"), "vesk-red");
  }
}

}  // namespace
}  // namespace vesk::e2e::wayland
