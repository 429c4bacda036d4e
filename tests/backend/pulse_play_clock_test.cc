#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pulse/play_clock.h"

namespace vesk::platform::pulse {
namespace {

// At 1000 bytes a second one byte lasts a millisecond. Each step either
// anchors a position at a time or asks for a position's time.
struct Step {
  std::int64_t position;
  std::optional<std::int64_t> anchorAt;  // set: anchor; else: ask
  std::optional<std::int64_t> expected = std::nullopt;
};

TEST(PlayClock, TimesEachPositionFromTheNewestAnchorAtOrBeforeIt) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing before the first snapshot", {{0, {}, std::nullopt}}},
      {"bytes before the first anchor are counted back from it",
       {{100, 1'000'000}, {40, {}, 940'000}, {100, {}, 1'000'000}, {150, {}, 1'050'000}}},
      // 2 s of audio were dropped between the anchors (the second one's time
      // is 2 s later than the bytes count): what came before it keeps the
      // old count, too early at worst and never later than it played.
      {"audio dropped between snapshots",
       {{100, 1'000'000}, {300, 3'200'000}, {250, {}, 1'150'000}, {300, {}, 3'200'000}, {310, {}, 3'210'000}}},
      {"an anchor at or before the newest replaces those after it",
       {{100, 1'000'000}, {300, 9'000'000}, {200, 2'000'000}, {150, {}, 1'050'000}, {350, {}, 2'150'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayClock clock(1000);
    for (const Step& s : c.steps) {
      if (s.anchorAt) {
        clock.anchor(s.position, *s.anchorAt);
      } else {
        EXPECT_EQ(clock.playedAt(s.position), s.expected) << "position " << s.position;
      }
    }
  }
}

}  // namespace
}  // namespace vesk::platform::pulse
