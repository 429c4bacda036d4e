// The buffer an image-copy session asks for, from the compositor's sets of
// constraints: the set in force is the last one closed, a new set replaces
// the old one whole (formats of an earlier set do not linger), a set that
// changes the layout says so (the buffer is made anew) and one that repeats
// it does not (the buffer is kept), and a set the capture cannot meet says
// why instead of giving a buffer.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/copy_constraints.h"

namespace vesk::platform::wayland {
namespace {

constexpr std::uint32_t kAbgr8888 = 0x34324241;  // a 32-bit format the capture does not read
constexpr std::uint32_t kRgb565 = 0x36314752;

struct Set {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> formats;
};

struct Step {
  Set set;
  bool changed;                     // what done() says
  std::optional<ShmLayout> layout;  // none: unusable
  std::string unusableWords;        // part of the reason when unusable
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

void feed(CopyConstraints& c, const Set& s) {
  // The compositor sends the formats before or after the size; both orders.
  for (const auto f : s.formats) c.shmFormat(f);
  c.bufferSize(s.width, s.height);
}

TEST(WaylandCopyConstraints, EachClosedSetGivesTheBufferOrWhyNot) {
  const std::vector<Case> cases = {
      {"XRGB is preferred to ARGB",
       {{{400, 300, {kShmArgb8888, kShmXrgb8888}}, true, ShmLayout{400, 300, 1600, kShmXrgb8888}, ""}}},
      {"ARGB alone is taken",
       {{{640, 480, {kRgb565, kShmArgb8888}}, true, ShmLayout{640, 480, 2560, kShmArgb8888}, ""}}},
      {"the same set again keeps the buffer",
       {{{400, 300, {kShmXrgb8888}}, true, ShmLayout{400, 300, 1600, kShmXrgb8888}, ""},
        {{400, 300, {kShmXrgb8888}}, false, ShmLayout{400, 300, 1600, kShmXrgb8888}, ""}}},
      {"a resize makes a new buffer",
       {{{400, 300, {kShmXrgb8888}}, true, ShmLayout{400, 300, 1600, kShmXrgb8888}, ""},
        {{301, 200, {kShmXrgb8888}}, true, ShmLayout{301, 200, 1204, kShmXrgb8888}, ""}}},
      {"formats of an earlier set do not linger",
       {{{400, 300, {kShmXrgb8888}}, true, ShmLayout{400, 300, 1600, kShmXrgb8888}, ""},
        {{400, 300, {kShmArgb8888}}, true, ShmLayout{400, 300, 1600, kShmArgb8888}, ""},
        {{400, 300, {kAbgr8888, kRgb565}}, true, std::nullopt, "no 32-bit shared-memory format"}}},
      {"a set the capture cannot meet, then one it can",
       {{{400, 300, {kAbgr8888}}, false, std::nullopt, "no 32-bit shared-memory format"},
        {{400, 300, {kShmXrgb8888}}, true, ShmLayout{400, 300, 1600, kShmXrgb8888}, ""}}},
      {"no size", {{{0, 300, {kShmXrgb8888}}, false, std::nullopt, "0x300"}}},
      {"a size no buffer can have", {{{70000, 70000, {kShmXrgb8888}}, false, std::nullopt, "70000x70000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyConstraints constraints;
    EXPECT_FALSE(constraints.known());
    EXPECT_FALSE(constraints.layout());
    EXPECT_FALSE(constraints.unusable()) << "nothing is wrong before the first set";
    std::uint64_t generation = 0;
    for (const auto& step : c.steps) {
      feed(constraints, step.set);
      EXPECT_EQ(constraints.generation(), generation) << "a set in progress is not in force";
      EXPECT_EQ(constraints.done(), step.changed);
      EXPECT_EQ(constraints.generation(), ++generation);
      EXPECT_TRUE(constraints.known());
      EXPECT_EQ(constraints.layout(), step.layout);
      const auto why = constraints.unusable();
      EXPECT_EQ(why.has_value(), !step.layout.has_value());
      if (why) {
        EXPECT_NE(why->localizedDescription.find(step.unusableWords), std::string::npos) << why->localizedDescription;
      }
    }
  }
}

TEST(WaylandCopyConstraints, ASetInProgressLeavesTheOneInForce) {
  CopyConstraints c;
  feed(c, {400, 300, {kShmXrgb8888}});
  c.done();
  // A resize announced but not closed yet: the buffer in force is still the
  // old one, whatever came so far.
  c.bufferSize(800, 600);
  EXPECT_EQ(c.layout(), (ShmLayout{400, 300, 1600, kShmXrgb8888}));
  c.shmFormat(kShmArgb8888);
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.layout(), (ShmLayout{800, 600, 3200, kShmArgb8888}));
}

}  // namespace
}  // namespace vesk::platform::wayland
